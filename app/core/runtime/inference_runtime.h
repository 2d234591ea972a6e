#pragma once
// The two inference runtimes as the detectors see them. Each runtime lives in
// a plug-in of our own beside the program, loaded on first use, so a missing
// or broken runtime fails only the engine that needs it. Tests put fakes in
// their place through these interfaces.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrell {

// A runtime plug-in or the runtime library itself cannot be loaded or started.
class RuntimeLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A model whose inputs or outputs do not have the shape the detector reads.
class ModelFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FloatTensor {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

inline constexpr const char* DML_PROVIDER = "DmlExecutionProvider";
inline constexpr const char* CPU_PROVIDER = "CPUExecutionProvider";

// One open ONNX Runtime inference session.
class OnnxSession {
 public:
  virtual ~OnnxSession() = default;
  virtual std::string input_name() const = 0;
  // Shape of the first input; a symbolic dimension reads as -1.
  virtual std::vector<int64_t> input_shape() const = 0;
  // The execution providers the session took up, in priority order.
  virtual std::vector<std::string> active_providers() const = 0;
  // Runs with all outputs requested and `data` fed under `input`; returns output 0.
  virtual FloatTensor run(const std::string& input, const std::vector<int64_t>& shape,
                          const float* data, size_t count) = 0;
};

class OnnxRuntime {
 public:
  virtual ~OnnxRuntime() = default;
  virtual std::vector<std::string> available_providers() const = 0;
  virtual std::unique_ptr<OnnxSession> open_file(const std::filesystem::path& model,
                                                 const std::vector<std::string>& providers) const = 0;
  virtual std::unique_ptr<OnnxSession> open_bytes(const std::string& model,
                                                  const std::vector<std::string>& providers) const = 0;
  // The same runtime, whose sessions run one inference on `threads` threads;
  // nullptr when it has no such form. Inline, as the whole interface is: the
  // plug-ins implement it without linking the core.
  virtual std::shared_ptr<OnnxRuntime> with_threads(int /*threads*/) const { return nullptr; }
};

// One OpenVINO model compiled for a device.
class OpenVinoModel {
 public:
  virtual ~OpenVinoModel() = default;
  // Any of the names of input port 0.
  virtual std::string input_name() const = 0;
  // Shape of input port 0; a dynamic dimension reads as -1.
  virtual std::vector<int64_t> input_shape() const = 0;
  // One synchronous inference; calls from several threads run one after another.
  virtual FloatTensor infer(const std::string& input, const std::vector<int64_t>& shape,
                            const float* data, size_t count) const = 0;
};

class OpenVinoRuntime {
 public:
  virtual ~OpenVinoRuntime() = default;
  // Reads the IR model (the .bin beside it) and compiles it for `device`.
  virtual std::unique_ptr<OpenVinoModel> compile(const std::filesystem::path& model_xml,
                                                 const std::string& device) const = 0;
  // The same runtime, whose models run one inference on `threads` threads;
  // nullptr when it has no such form (inline, as above).
  virtual std::shared_ptr<OpenVinoRuntime> with_threads(int /*threads*/) const { return nullptr; }
};

// What every session or compiled model of a plug-in is given.
struct RuntimeOptions {
  // Threads one inference may use. They spin between the steps of one run
  // and stop as soon as it ends, so an inference leaves the processors to
  // the decoder, the encoder and a second inference between its runs.
  int threads = 1;
  // Whether a session keeps the working memory of its largest run for the
  // next (ONNX Runtime's arena): a little faster for an engine that lasts,
  // hundreds of megabytes for several engines at once.
  bool keep_memory = true;
};

// The processors this process may run on: its affinity mask, so `taskset`
// counts; at least 1.
int available_processors();

// The thread budget of one inference, from the processors this process may
// run on (its affinity mask, so `taskset` counts): all of one or two, else
// half of them plus one (at most all but one), which leaves room for the
// decoder and the encoder beside it.
int inference_threads();

// The real runtimes. Cheap to call: the plug-in is loaded only when a method
// is first used, and a failed load is tried again on the next use.
std::shared_ptr<OnnxRuntime> onnx_runtime();
std::shared_ptr<OpenVinoRuntime> openvino_runtime();
// Runtimes of their own whose sessions and models take `options` (a
// measurement's thread budget, say) in place of the budget the shared ones
// take when they load.
std::shared_ptr<OnnxRuntime> onnx_runtime(const RuntimeOptions& options);
std::shared_ptr<OpenVinoRuntime> openvino_runtime(const RuntimeOptions& options);

// Entry points the plug-ins export.
using OnnxPluginEntry = void (*)(const RuntimeOptions& options, std::shared_ptr<OnnxRuntime>* out);
using OpenVinoPluginEntry = void (*)(const RuntimeOptions& options, std::shared_ptr<OpenVinoRuntime>* out);
inline constexpr const char* ONNX_PLUGIN_STEM = "vandrell_onnxruntime";
inline constexpr const char* ONNX_PLUGIN_ENTRY = "vandrell_onnx_runtime_v3";
inline constexpr const char* OPENVINO_PLUGIN_STEM = "vandrell_openvino";
inline constexpr const char* OPENVINO_PLUGIN_ENTRY = "vandrell_openvino_runtime_v3";

namespace detail {
// The budget of inference_threads() from `processors` available ones.
int thread_budget(int processors);
}  // namespace detail

}  // namespace vandrell
