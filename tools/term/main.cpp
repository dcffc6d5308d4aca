#include "tools/term/term.h"

int main(int argc, char** argv) { return term::RunTerm(argc, argv, stdout, stderr); }
