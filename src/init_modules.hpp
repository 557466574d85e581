// The one ordered list of module start-ups.  Every program and test binary
// calls initModules() first; modules never register anything from static
// initialisers, so every binary holds the same tables in the same order.
#pragma once

void initModules();
