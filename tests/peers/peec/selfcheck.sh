#!/bin/sh
# Quick check of the test peer: register, authorize, token, MCP calls, refresh,
# revoke. Needs node, curl and openssl; run `npm ci` here first.
set -eu
cd "$(dirname "$0")"

tmp=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT INT TERM

node server.js --port 0 --token-ttl 3600 >"$tmp/out" 2>"$tmp/err" &
pid=$!
i=0
until grep -q '^LISTENING ' "$tmp/out" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { cat "$tmp/err" >&2; echo "FAIL: no LISTENING line" >&2; exit 1; }
  sleep 0.1
done
base="http://127.0.0.1:$(sed -n 's/^LISTENING //p' "$tmp/out")"

fail() { echo "FAIL: $*" >&2; exit 1; }
json() { node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const v=eval("("+s+")"+process.argv[1]);process.stdout.write(typeof v==="string"?v:JSON.stringify(v))})' "$1"; }
sse() { sed -n 's/^data: //p'; }

# Registration
reg=$(curl -sS -w '\n%{http_code}' -H 'Content-Type: application/json' \
  -d '{"client_name":"Vantorel","redirect_uris":["vantorel://oauth-callback"],"grant_types":["authorization_code","refresh_token"],"response_types":["code"],"token_endpoint_auth_method":"none"}' \
  "$base/mcp/register")
[ "$(printf '%s' "$reg" | tail -n 1)" = 201 ] || fail "registration status"
client_id=$(printf '%s' "$reg" | head -n 1 | json '.client_id')
[ "$(printf '%s' "$reg" | head -n 1 | json '.client_secret===undefined')" = true ] || fail "public client got a secret"

# Authorization (PKCE S256)
verifier=$(openssl rand -base64 32 | tr '+/' '-_' | tr -d '=\n')
challenge=$(printf '%s' "$verifier" | openssl dgst -sha256 -binary | openssl base64 -A | tr '+/' '-_' | tr -d '=')
state=selfcheckstate123
loc=$(curl -sS -o /dev/null -D - "$base/mcp/authorize?response_type=code&client_id=$client_id&redirect_uri=vantorel%3A%2F%2Foauth-callback&code_challenge=$challenge&code_challenge_method=S256&state=$state" \
  | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
case "$loc" in vantorel://oauth-callback\?*) ;; *) fail "authorize redirect" ;; esac
code=$(node -e 'const u=new URL(process.argv[1]);if(u.searchParams.get("state")!==process.argv[2])process.exit(1);process.stdout.write(u.searchParams.get("code"))' "$loc" "$state") || fail "state mismatch"

# Wrong verifier is refused, right one accepted
st=$(curl -sS -o /dev/null -w '%{http_code}' --data-urlencode grant_type=authorization_code --data-urlencode "code=$code" \
  --data-urlencode "code_verifier=${verifier}x" --data-urlencode "client_id=$client_id" "$base/mcp/token")
[ "$st" = 400 ] || fail "bad verifier accepted ($st)"
tok=$(curl -sS --data-urlencode grant_type=authorization_code --data-urlencode "code=$code" --data-urlencode "code_verifier=$verifier" \
  --data-urlencode "client_id=$client_id" --data-urlencode "redirect_uri=vantorel://oauth-callback" "$base/mcp/token")
access=$(printf '%s' "$tok" | json '.access_token')
refresh=$(printf '%s' "$tok" | json '.refresh_token')
[ "$(printf '%s' "$tok" | json '.expires_in')" = 3600 ] || fail "expires_in"

mcp() { curl -sS -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
  -H "Authorization: Bearer $1" -d "$2" -w '\n%{http_code}' "$base/mcp"; }

# No token -> 401
st=$(curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
  -d '{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}}' "$base/mcp")
[ "$st" = 401 ] || fail "no-token status $st"

# initialize, tools/list, list_projects
r=$(mcp "$access" '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Vantorel","version":"0.1"}}}')
[ "$(printf '%s' "$r" | tail -n 1)" = 200 ] || fail "initialize status"
printf '%s' "$r" | sse | json '.result.serverInfo.name' >/dev/null || fail "initialize result"
r=$(mcp "$access" '{"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}}' | sse)
[ "$(printf '%s' "$r" | json '.result.tools.map(t=>t.name+":"+(t.annotations?.readOnlyHint===true)).join(",")')" = \
  "list_projects:true,get_brand_report:true,get_actions:true,create_prompt:false,delete_prompt:false" ] || fail "tools/list"
r=$(mcp "$access" '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_projects","arguments":{}}}' | sse)
[ "$(printf '%s' "$r" | json '.result.content[0].text' | json '.rows.map(r=>r[1]).join(",")')" = "or_acme,or_borealis" ] || fail "list_projects"
r=$(mcp "$access" '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_projects","arguments":{"include_inactive":true}}}' | sse)
[ "$(printf '%s' "$r" | json '.result.content[0].text' | json '.rows.length')" = 3 ] || fail "list_projects include_inactive"
r=$(mcp "$access" '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_brand_report","arguments":{"project_id":"or_nope","start_date":"2025-06-11","end_date":"2025-06-18"}}}' | sse)
[ "$(printf '%s' "$r" | json '.result.isError')" = true ] || fail "unknown project"

# Refresh (rotating), then revoke -> 401
tok=$(curl -sS --data-urlencode grant_type=refresh_token --data-urlencode "refresh_token=$refresh" --data-urlencode "client_id=$client_id" "$base/mcp/token")
access2=$(printf '%s' "$tok" | json '.access_token')
[ "$access2" != "$access" ] || fail "refresh"
[ "$(curl -sS "$base/test/stats" | json '.token_requests.refresh_token')" = 1 ] || fail "stats"
curl -sS -X POST "$base/test/revoke" >/dev/null
r=$(mcp "$access2" '{"jsonrpc":"2.0","id":6,"method":"tools/list","params":{}}')
[ "$(printf '%s' "$r" | tail -n 1)" = 401 ] || fail "revoked token accepted"

echo "selfcheck OK"
