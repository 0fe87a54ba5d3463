// The millisecond clock: the platform counter converted to double, times 1000.0,
// divided by the counter frequency converted to double. Two readings are subtracted to
// time a DNS lookup, a TCP connect or the run.
#pragma once

double millisecondClock();
