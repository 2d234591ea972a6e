// The ONNX Runtime plug-in: the only code that touches ONNX Runtime. Its
// errors leave as std::runtime_error with the runtime's own text.
#include "runtime/inference_runtime.h"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>
#ifdef _WIN32
#include <dml_provider_factory.h>
#endif

#include <algorithm>

namespace vandrell {
namespace {

Ort::Env& env() {
  // Never destroyed: sessions held by engines may outlive static destruction.
  static Ort::Env* instance = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "vandrell");
  return *instance;
}

template <class F>
auto guarded(F&& body) {
  try {
    return body();
  } catch (const Ort::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

class Session : public OnnxSession {
 public:
  Session(Ort::Session session, std::vector<std::string> providers)
      : session_(std::move(session)), providers_(std::move(providers)) {
    Ort::AllocatorWithDefaultOptions allocator;
    if (session_.GetInputCount() < 1) throw std::runtime_error("model has no input");
    input_name_ = session_.GetInputNameAllocated(0, allocator).get();
    input_shape_ = session_.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    const size_t outputs = session_.GetOutputCount();
    if (outputs < 1) throw std::runtime_error("model has no output");
    for (size_t i = 0; i < outputs; ++i)
      output_names_.emplace_back(session_.GetOutputNameAllocated(i, allocator).get());
  }

  std::string input_name() const override { return input_name_; }
  std::vector<int64_t> input_shape() const override { return input_shape_; }
  std::vector<std::string> active_providers() const override { return providers_; }

  FloatTensor run(const std::string& input, const std::vector<int64_t>& shape, const float* data,
                  size_t count) override {
    return guarded([&] {
      const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      // The runtime only reads the input buffer.
      Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(data), count,
                                                          shape.data(), shape.size());
      const char* input_names[] = {input.c_str()};
      std::vector<const char*> names;
      for (const auto& n : output_names_) names.push_back(n.c_str());
      auto outputs = session_.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, names.data(),
                                  names.size());
      if (outputs.empty() || !outputs[0].IsTensor())
        throw std::runtime_error("first output is not a tensor");
      const auto info = outputs[0].GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error("first output is not float");
      FloatTensor out;
      out.shape = info.GetShape();
      const float* values = outputs[0].GetTensorData<float>();
      out.values.assign(values, values + info.GetElementCount());
      return out;
    });
  }

 private:
  Ort::Session session_;
  std::vector<std::string> providers_;
  std::string input_name_;
  std::vector<int64_t> input_shape_;
  std::vector<std::string> output_names_;
};

// The session options for the providers in order; returns those taken up.
std::vector<std::string> apply_providers(Ort::SessionOptions& options,
                                         const std::vector<std::string>& providers) {
  std::vector<std::string> taken;
  for (const auto& name : providers) {
    if (name == CPU_PROVIDER) {
      taken.push_back(name);  // always present, needs no registration
    } else if (name == DML_PROVIDER) {
#ifdef _WIN32
      // DirectML runs without memory patterns and sequentially.
      options.DisableMemPattern();
      options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
      Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_DML(options, 0));
      taken.push_back(name);
#else
      (void)options;
      throw std::runtime_error("DirectML is not available on this system");
#endif
    } else {
      throw std::runtime_error("unknown execution provider " + name);
    }
  }
  if (std::find(taken.begin(), taken.end(), CPU_PROVIDER) == taken.end()) taken.push_back(CPU_PROVIDER);
  return taken;
}

// The thread budget, with threads that stop spinning as soon as a run ends:
// by default every processor gets a thread that goes on spinning after the
// run, starving the decoder and the encoder of a video export. Spinning
// within a run stays: blocking between the network's many small steps makes
// one inference of the nano model about twice as slow.
Ort::SessionOptions session_options(const RuntimeOptions& budget) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(std::max(1, budget.threads));
  options.SetInterOpNumThreads(1);
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "1");
  options.AddConfigEntry(kOrtSessionOptionsConfigForceSpinningStop, "1");
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
  // Without the arena a session hands its working memory back after each
  // run: a twin made for one export stays small beside the lasting engine.
  if (!budget.keep_memory) options.DisableCpuMemArena();
  return options;
}

class Runtime : public OnnxRuntime {
 public:
  explicit Runtime(RuntimeOptions budget) : budget_(budget) {}

  std::vector<std::string> available_providers() const override {
    return guarded([] { return Ort::GetAvailableProviders(); });
  }

  std::unique_ptr<OnnxSession> open_file(const std::filesystem::path& model,
                                         const std::vector<std::string>& providers) const override {
    return guarded([&] {
      Ort::SessionOptions options = session_options(budget_);
      auto taken = apply_providers(options, providers);
      Ort::Session session(env(), model.c_str(), options);
      return std::unique_ptr<OnnxSession>(new Session(std::move(session), std::move(taken)));
    });
  }

  std::unique_ptr<OnnxSession> open_bytes(const std::string& model,
                                          const std::vector<std::string>& providers) const override {
    return guarded([&] {
      Ort::SessionOptions options = session_options(budget_);
      auto taken = apply_providers(options, providers);
      Ort::Session session(env(), model.data(), model.size(), options);
      return std::unique_ptr<OnnxSession>(new Session(std::move(session), std::move(taken)));
    });
  }

 private:
  RuntimeOptions budget_;
};

}  // namespace
}  // namespace vandrell

extern "C" void vandrell_onnx_runtime_v3(const vandrell::RuntimeOptions& options,
                                         std::shared_ptr<vandrell::OnnxRuntime>* out) {
  vandrell::guarded([] { return &vandrell::env(); });
  *out = std::make_shared<vandrell::Runtime>(options);
}
