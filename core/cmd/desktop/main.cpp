// The sidecar `velquin`: the local HTTP/JSON API the desktop shell starts,
// and, as `velquin serve`, the team server.
#include "sidecar.hpp"

int main(int argc, char** argv) { return velquin::sidecar::Main(argc, argv); }
