// What a command body receives: the application's states and its arguments,
// with readers that apply the typed rules of the command table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "lib/bridge.h"
#include "lib/managed_state.h"
#include "lib/result.h"

namespace tolvanrik {

class CommandContext {
 public:
  CommandContext(AppState& app, std::string command, Json args, ChannelFactory make_channel)
      : app_(app),
        command_(std::move(command)),
        args_(std::move(args)),
        make_channel_(std::move(make_channel)) {}

  AppState& app() const { return app_; }
  Store& store() const { return app_.store; }
  SshState& ssh() const { return app_.ssh; }
  LocalState& local() const { return app_.local; }
  const std::string& command() const { return command_; }
  const Json& args() const { return args_; }

  // Each reader fails with the invalid-arguments text naming the key and the
  // command; a failure ends the call before any work is done.
  Result<std::string> text(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  Result<std::optional<bool>> optional_bool(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  // The value as it stands (for inputs with rules of their own).
  Result<Json> value(std::string_view key) const;
  // "__CHANNEL__:<number>", bound to the calling webview.
  Result<std::shared_ptr<Channel>> channel(std::string_view key) const;

  AppError invalid(std::string_view key, std::string_view explanation) const;

 private:
  const Json* find(std::string_view key) const;
  Result<std::uint64_t> unsigned_number(std::string_view key, std::uint64_t max, const char* expected) const;

  AppState& app_;
  std::string command_;
  Json args_;
  ChannelFactory make_channel_;
};

using CommandResult = Result<Json>;
using InlineBody = CommandResult (*)(CommandContext&);
using TaskBody = asio::awaitable<CommandResult> (*)(CommandContext&);

}  // namespace tolvanrik
