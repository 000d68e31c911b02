// An empty program linked against every library the agent links, libcurl
// included: the time from exec to exit is what loading and relocating those
// libraries costs the agent before its first line of code runs, the floor
// under its first Pong.
int main() { return 0; }
