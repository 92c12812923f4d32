#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// What models have reported about their limits, remembered across runs in `model_windows.json`.
/// Sizes are tokens. Nothing here fails its caller.
namespace qorvane::runtime {

/// 0 stands for "unknown".
struct ModelCapability {
  int64_t window = 0;
  int64_t max_output = 0;

  bool operator==(const ModelCapability&) const = default;
};

ModelCapability model_capability(std::string_view model);
/// Each number above 0 replaces the remembered one. An empty model name is ignored.
void note_model_capability(std::string_view model, int64_t window, int64_t max_output = 0);

/// The model whose limits govern a request that asks for `requested`: the direct route's model,
/// else `requested`, else the terminal's selected model. Empty when the choice is the gateway's.
std::string model_key(std::string_view requested = {});

/// Records what a response reported, under the `model_key` of its request. What is noted under the
/// empty key lasts for this run only.
void note_provider_context_window(const std::string& key, int64_t window, int64_t max_output = 0);
/// Records how much text the gateway may add to that model's system prompt.
void note_gateway_injectable(const std::string& key, int64_t tokens);
int64_t gateway_injectable(const std::string& key);

/// The reported window, else the assumed one.
int64_t effective_context_window(const std::string& key);
/// The part of the window held back for the reply.
int64_t model_output_reserve(const std::string& key);

/// Both of the above, from one reading of what is known of the model.
struct WindowShare {
  int64_t window = 0;
  int64_t output = 0;
};
WindowShare window_share(const std::string& key);

}  // namespace qorvane::runtime
