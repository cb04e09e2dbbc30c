// Data-publishing refnums: their start-up and exit.
#pragma once

void FlowpostRefInit();
void FlowpostRefExit();
