// Does nothing but load the shared libraries that `vantorel` links: the
// floor under every command's start-up time and memory.
int main() { return 0; }
