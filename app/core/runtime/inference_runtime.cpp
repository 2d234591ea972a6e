#include "runtime/inference_runtime.h"

#include "platform/dynamic_library.h"
#include "services/app_identity.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace vandrell {

namespace {

// Opened by absolute path from the program's folder, never searched for.
template <class Runtime, class Entry>
std::shared_ptr<Runtime> load_plugin(const char* stem, const char* entry_name, const RuntimeOptions& options) {
  const auto path = install_root() / platform::module_file_name(stem);
  Entry entry = nullptr;
  try {
    entry = reinterpret_cast<Entry>(platform::load_library_symbol(path, entry_name));
  } catch (const platform::LibraryLoadError& e) {
    throw RuntimeLoadError(e.what());
  }
  std::shared_ptr<Runtime> runtime;
  entry(options, &runtime);  // the runtime's own start-up errors pass as they are
  if (!runtime) throw RuntimeLoadError(std::string("no runtime from ") + path.string());
  return runtime;
}

template <class Runtime, class Entry>
class Lazy {
 public:
  // No options: the inference thread budget when the plug-in is loaded.
  Lazy(const char* stem, const char* entry, std::optional<RuntimeOptions> options)
      : stem_(stem), entry_(entry), options_(options) {}
  std::shared_ptr<Runtime> get() const {
    std::lock_guard lock(mutex_);
    if (!runtime_) {
      runtime_ = load_plugin<Runtime, Entry>(stem_, entry_, options_.value_or(RuntimeOptions{inference_threads()}));
    }
    return runtime_;
  }

 private:
  const char* stem_;
  const char* entry_;
  std::optional<RuntimeOptions> options_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<Runtime> runtime_;
};

class LazyOnnxRuntime : public OnnxRuntime {
 public:
  explicit LazyOnnxRuntime(std::optional<RuntimeOptions> options = std::nullopt)
      : real_(ONNX_PLUGIN_STEM, ONNX_PLUGIN_ENTRY, options) {}
  std::vector<std::string> available_providers() const override {
    return real_.get()->available_providers();
  }
  std::unique_ptr<OnnxSession> open_file(const std::filesystem::path& model,
                                         const std::vector<std::string>& providers) const override {
    return real_.get()->open_file(model, providers);
  }
  std::unique_ptr<OnnxSession> open_bytes(const std::string& model,
                                          const std::vector<std::string>& providers) const override {
    return real_.get()->open_bytes(model, providers);
  }
  std::shared_ptr<OnnxRuntime> with_threads(int threads) const override {
    // Made for detecting beside the lasting engine: its memory goes back after each run.
    return std::make_shared<LazyOnnxRuntime>(RuntimeOptions{std::max(1, threads), false});
  }

 private:
  Lazy<OnnxRuntime, OnnxPluginEntry> real_;
};

class LazyOpenVinoRuntime : public OpenVinoRuntime {
 public:
  explicit LazyOpenVinoRuntime(std::optional<RuntimeOptions> options = std::nullopt)
      : real_(OPENVINO_PLUGIN_STEM, OPENVINO_PLUGIN_ENTRY, options) {}
  std::unique_ptr<OpenVinoModel> compile(const std::filesystem::path& model_xml,
                                         const std::string& device) const override {
    return real_.get()->compile(model_xml, device);
  }
  std::shared_ptr<OpenVinoRuntime> with_threads(int threads) const override {
    return std::make_shared<LazyOpenVinoRuntime>(RuntimeOptions{std::max(1, threads), false});
  }

 private:
  Lazy<OpenVinoRuntime, OpenVinoPluginEntry> real_;
};

}  // namespace

namespace detail {

// Measured with YOLOX nano and the OpenVINO model beside an export: past
// about half the processors an inference gets little faster, and on a busy
// machine it gets slower while the decoder and the encoder starve.
int thread_budget(int processors) {
  if (processors <= 2) return std::max(1, processors);
  return std::min(processors - 1, processors / 2 + 1);
}

}  // namespace detail

int available_processors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int inference_threads() {
  return detail::thread_budget(available_processors());
}

std::shared_ptr<OnnxRuntime> onnx_runtime() {
  static const auto runtime = std::make_shared<LazyOnnxRuntime>();
  return runtime;
}

std::shared_ptr<OpenVinoRuntime> openvino_runtime() {
  static const auto runtime = std::make_shared<LazyOpenVinoRuntime>();
  return runtime;
}

std::shared_ptr<OnnxRuntime> onnx_runtime(const RuntimeOptions& options) {
  return std::make_shared<LazyOnnxRuntime>(options);
}

std::shared_ptr<OpenVinoRuntime> openvino_runtime(const RuntimeOptions& options) {
  return std::make_shared<LazyOpenVinoRuntime>(options);
}

}  // namespace vandrell
