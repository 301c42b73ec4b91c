// tessalytack: the desktop program.
#include "desktop/shell.hpp"

int main(int argc, char** argv) { return tessalytack::desktop::run_shell(argc, argv); }
