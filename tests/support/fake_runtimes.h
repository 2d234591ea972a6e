/*
 * Lets a test drive the engines without a real inference library and then read back what they
 * asked for. The test sets plain fields on a fake runtime, the engine calls it through the runtime
 * interface, and each session or model it hands out takes copies of those fields as they stand at
 * that moment. Counters are mutable because the interface methods are const. Input that reaches an
 * OpenVINO fake goes to a record shared with its runtime, so it outlives the model. One class
 * instead wraps a real runtime and steps in only where sessions are opened from bytes.
 */
#pragma once
// Stand-ins for the inference runtimes: they report what a machine with or
// without DirectML would report, and count what the engines ask of them.

#include "runtime/inference_runtime.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <set>
#include <vector>

namespace vandrell::testing {

class FakeSession : public OnnxSession {
 public:
  using RunFn = std::function<FloatTensor(const std::vector<int64_t>& shape, const float* data, size_t count)>;

  FakeSession(std::vector<int64_t> shape, std::vector<std::string> providers, RunFn run = {})
      : shape_(std::move(shape)), providers_(std::move(providers)), run_(std::move(run)) {}

  std::string input_name() const override { return "images"; }
  std::vector<int64_t> input_shape() const override { return shape_; }
  std::vector<std::string> active_providers() const override { return providers_; }
  FloatTensor run(const std::string& input, const std::vector<int64_t>& shape, const float* data,
                  size_t count) override {
    // The name must match what input_name() returns, so an engine that hard-codes another name
    // fails here.
    if (input != "images") throw std::runtime_error("wrong input name " + input);
    // Without a run function a session can still be opened and asked for its shape and providers;
    // only running it throws.
    if (!run_) throw std::runtime_error("fake session cannot run");
    return run_(shape, data, count);
  }

 private:
  std::vector<int64_t> shape_;
  std::vector<std::string> providers_;
  RunFn run_;
};

// A machine's ONNX Runtime as the engine sees it. `active` is what sessions
// report they took up; empty means exactly what was asked for.
class FakeOnnxRuntime : public OnnxRuntime {
 public:
  std::vector<std::string> available = {CPU_PROVIDER};
  std::vector<std::string> active;
  std::vector<int64_t> shape = {1, 3, 640, 640};
  bool fail_load = false;  // as if the runtime library could not be loaded
  // Matched against the last path component alone, so "a/m.onnx" and "b/m.onnx" both fail when the
  // set holds "m.onnx".
  std::set<std::string> broken_files;  // file names whose session cannot be made, as for a damaged model
  FakeSession::RunFn run;

  mutable int provider_queries = 0;
  mutable int opens = 0;
  mutable std::vector<std::vector<std::string>> requested;

  std::vector<std::string> available_providers() const override {
    ++provider_queries;
    if (fail_load) throw RuntimeLoadError("no runtime");
    return available;
  }
  std::unique_ptr<OnnxSession> open_file(const std::filesystem::path& path,
                                         const std::vector<std::string>& providers) const override {
    // Thrown before open(), so a damaged file adds nothing to `opens` or `requested`.
    if (broken_files.count(path.filename().string())) throw std::runtime_error("damaged model");
    return open(providers);
  }
  std::unique_ptr<OnnxSession> open_bytes(const std::string&,
                                          const std::vector<std::string>& providers) const override {
    return open(providers);
  }

 private:
  std::unique_ptr<OnnxSession> open(const std::vector<std::string>& providers) const {
    // Counted before the load check: with fail_load set, an attempt raises `opens` but leaves no
    // entry in `requested`.
    ++opens;
    if (fail_load) throw RuntimeLoadError("no runtime");
    requested.push_back(providers);
    return std::make_unique<FakeSession>(shape, active.empty() ? providers : active, run);
  }
};

// The real runtime, with its sessions from bytes counted and, on request, refused.
class CountingOnnxRuntime : public OnnxRuntime {
 public:
  explicit CountingOnnxRuntime(std::shared_ptr<OnnxRuntime> real) : real_(std::move(real)) {}
  mutable std::atomic<int> byte_opens{0};
  std::atomic<bool> refuse_bytes{false};

  std::vector<std::string> available_providers() const override { return real_->available_providers(); }
  std::unique_ptr<OnnxSession> open_file(const std::filesystem::path& model,
                                         const std::vector<std::string>& providers) const override {
    return real_->open_file(model, providers);
  }
  std::unique_ptr<OnnxSession> open_bytes(const std::string& model,
                                          const std::vector<std::string>& providers) const override {
    // Counted before the refusal, so refused attempts are included.
    ++byte_opens;
    if (refuse_bytes) throw std::runtime_error("session refused");
    return real_->open_bytes(model, providers);
  }

 private:
  std::shared_ptr<OnnxRuntime> real_;
};

// What the engine fed to a fake OpenVINO model, and how often.
struct FedInput {
  std::vector<int64_t> shape;
  std::vector<float> values;
  int infers = 0;
};

class FakeOpenVinoModel : public OpenVinoModel {
 public:
  FakeOpenVinoModel(std::vector<int64_t> shape, FloatTensor output, std::shared_ptr<FedInput> fed)
      : shape_(std::move(shape)), output_(std::move(output)), fed_(std::move(fed)) {}
  std::string input_name() const override { return "data"; }
  std::vector<int64_t> input_shape() const override { return shape_; }
  FloatTensor infer(const std::string& input, const std::vector<int64_t>& shape, const float* data,
                    size_t count) const override {
    if (input != "data") throw std::runtime_error("wrong input name " + input);
    fed_->shape = shape;
    // Copied, since the caller's buffer may be gone when the test looks; `data` must hold at least
    // `count` floats. Shape and values keep the latest call only, while `infers` adds up.
    fed_->values.assign(data, data + count);
    ++fed_->infers;
    return output_;
  }

 private:
  std::vector<int64_t> shape_;
  FloatTensor output_;
  std::shared_ptr<FedInput> fed_;
};

class FakeOpenVinoRuntime : public OpenVinoRuntime {
 public:
  std::vector<int64_t> shape = {1, 3, 64, 64};
  // The third dimension is 0, so the shape holds 1*1*0*7 = 0 values, which agrees with the empty
  // list beside it.
  FloatTensor output = {{1, 1, 0, 7}, {}};
  bool fail = false;
  mutable int compiles = 0;
  mutable std::filesystem::path compiled;
  // One record serves every model this runtime compiles, so `infers` is a total across them.
  std::shared_ptr<FedInput> fed = std::make_shared<FedInput>();

  std::unique_ptr<OpenVinoModel> compile(const std::filesystem::path& model_xml,
                                         const std::string&) const override {
    // The count and path are stored before the failure check, so a failed compile shows up in
    // both.
    ++compiles;
    compiled = model_xml;
    if (fail) throw std::runtime_error("openvino broken");
    return std::make_unique<FakeOpenVinoModel>(shape, output, fed);
  }
};

}  // namespace vandrell::testing
