// The driver's resident state as a whole.
#ifndef KARVODOS_CORE_DRIVER_STATE_H
#define KARVODOS_CORE_DRIVER_STATE_H

namespace kd {

// Puts every table of the driver into its state at start-up: empty heap,
// volume list with its sentinel, no pools, no open files, no drives.
// False when not even the sentinel fits the heap.
bool ResetDriverState();

}  // namespace kd

#endif
