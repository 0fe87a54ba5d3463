// The program takes no arguments; the run decides the exit status.
#include "run/run.h"

int main() { return runProgram(); }
