// The OpenVINO plug-in: the only code that touches the OpenVINO runtime. Its
// errors leave as std::runtime_error with the runtime's own text.
#include "runtime/inference_runtime.h"

#include <openvino/openvino.hpp>

#include <algorithm>
#include <mutex>

namespace vandrell {
namespace {

template <class F>
auto guarded(F&& body) {
  try {
    return body();
  } catch (const ov::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

class Model : public OpenVinoModel {
 public:
  explicit Model(ov::CompiledModel compiled) : compiled_(std::move(compiled)) {
    const auto input = compiled_.input(0);
    input_name_ = input.get_any_name();
    for (const auto& dim : input.get_partial_shape())
      input_shape_.push_back(dim.is_static() ? dim.get_length() : -1);
    request_ = compiled_.create_infer_request();
  }

  std::string input_name() const override { return input_name_; }
  std::vector<int64_t> input_shape() const override { return input_shape_; }

  FloatTensor infer(const std::string& input, const std::vector<int64_t>& shape, const float* data,
                    size_t count) const override {
    return guarded([&] {
      ov::Shape dims(shape.begin(), shape.end());
      if (ov::shape_size(dims) != count) throw std::runtime_error("input size does not match its shape");
      // One request serves every caller, one inference at a time.
      std::lock_guard lock(lock_);
      ov::Tensor tensor(ov::element::f32, dims, const_cast<float*>(data));
      request_.set_tensor(input, tensor);
      request_.infer();
      const ov::Tensor output = request_.get_output_tensor(0);
      if (output.get_element_type() != ov::element::f32)
        throw std::runtime_error("first output is not f32");
      FloatTensor out;
      for (size_t d : output.get_shape()) out.shape.push_back(static_cast<int64_t>(d));
      const float* values = output.data<const float>();
      out.values.assign(values, values + output.get_size());
      return out;
    });
  }

 private:
  ov::CompiledModel compiled_;
  std::string input_name_;
  std::vector<int64_t> input_shape_;
  mutable std::mutex lock_;
  mutable ov::InferRequest request_;
};

class Runtime : public OpenVinoRuntime {
 public:
  explicit Runtime(RuntimeOptions budget) : budget_(budget) {}

  std::unique_ptr<OpenVinoModel> compile(const std::filesystem::path& model_xml,
                                         const std::string& device) const override {
    return guarded([&] {
      ov::Core core;
      auto model = core.read_model(model_xml.string());
      ov::AnyMap config;
      if (device == "CPU") {
        // One request at a time (the engine serialises its inferences) on a
        // bounded set of threads that are not pinned to processors, so the
        // decoder and the encoder keep theirs.
        config.emplace(ov::hint::performance_mode.name(), ov::hint::PerformanceMode::LATENCY);
        config.emplace(ov::inference_num_threads.name(), std::max(1, budget_.threads));
        config.emplace(ov::hint::enable_cpu_pinning.name(), false);
      }
      return std::unique_ptr<OpenVinoModel>(new Model(core.compile_model(model, device, config)));
    });
  }

 private:
  RuntimeOptions budget_;
};

}  // namespace
}  // namespace vandrell

extern "C" void vandrell_openvino_runtime_v3(const vandrell::RuntimeOptions& options,
                                             std::shared_ptr<vandrell::OpenVinoRuntime>* out) {
  *out = std::make_shared<vandrell::Runtime>(options);
}
