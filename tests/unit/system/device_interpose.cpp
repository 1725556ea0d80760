// The same device interposition as the hypervisor-access tests: this
// program's device calls go to the simulator's engine or a test's fake.
#include "tests/unit/hv/device_interpose.cpp"
