// The sidecar `velquin`: the local HTTP/JSON API the desktop shell starts.
#include "sidecar.hpp"

int main() { return velquin::sidecar::Run(); }
