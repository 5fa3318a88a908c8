/*
 * Leaves the whole program to run, whose result becomes the exit status.
 */
#include "desktop/src/shell/shell.hpp"

int main() { return velquin::shell::run(); }
