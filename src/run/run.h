// The run driver: the program's whole control flow, from start to exit code.
#pragma once

#include "run/targets.h"

const int kExitDelivered = 0;
const int kExitNetworkFailed = 1;
const int kExitOther = 2;

int estimateSeconds(const Settings* settings, int targetCount);
void resolveTarget(TargetRecord* target);
void runTarget(TargetRecord* target, const Settings* settings);
// The entry point's body; returns the exit code.
int runProgram();
