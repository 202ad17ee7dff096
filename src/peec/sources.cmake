target_sources(vantorel_core PRIVATE
  peec/mcp_error.h peec/mcp_error.cpp
  peec/peec_records.h peec/peec_records.cpp
  peec/peec_mcp.h peec/peec_mcp.cpp
  peec/metric_format.h peec/metric_format.cpp
  peec/peec_oauth.h peec/peec_oauth.cpp
  peec/peec_connection.h peec/peec_connection.cpp
  peec/peec_endpoint.h peec/peec_endpoint.cpp
)
