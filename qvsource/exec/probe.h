// Probes, call chain and error sources: the probes' exit step.
#pragma once

void ExitProbes();
