#pragma once
// The engine a probe command detects with, from --engine, --model and --accelerator.

#include "probe.h"

#include "detect/engine_factory.h"

namespace vandrell::probe {

EngineChoice build_engine(const Options& options);

}  // namespace vandrell::probe
