#pragma once
// Former name of services/usable_fps.h, still included by the window's video
// code; goes once that include names usable_fps.h.
#include "services/usable_fps.h"
