#pragma once
// Hooks into the inference runtimes for tests and measurements.

namespace vandrell::detail {

// Replaces inference_threads() for the plug-ins loaded from now on (0: back
// to the computed budget).
void set_inference_threads(int threads);

}  // namespace vandrell::detail
