#pragma once
// Hooks into the encoder probe for tests.

namespace vandrell::detail {

// Forgets every encoder probe's result, so that the next export probes again.
void clear_probe_cache();

}  // namespace vandrell::detail
