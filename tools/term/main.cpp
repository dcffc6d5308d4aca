// tarnwick-term's entry point: the process's command line and streams go to RunTerm.
#include "tools/term/term.h"

int main(int argc, char** argv) { return term::RunTerm(argc, argv, stdout, stderr); }
