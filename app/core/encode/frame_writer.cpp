#include "encode/frame_writer.h"

namespace vandrell {

FrameWriter::~FrameWriter() = default;

// A writer that never blocks on its output has nothing to watch.
void FrameWriter::watch(const StopSignal* stop) { (void)stop; }

}  // namespace vandrell
