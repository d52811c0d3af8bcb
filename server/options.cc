#include "server/options.h"

#include <charconv>
#include <optional>

namespace server {

namespace {

constexpr std::size_t kMaxHistory = 10000;

// A whole decimal number from 0 to max, or none.
std::optional<std::size_t> Number(std::string_view text, std::size_t max) {
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

base::Result<CommandLine> ParseCommandLine(int argc, const char* const* argv) {
  CommandLine out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inlineValue;
    if (std::size_t eq = arg.find('=');
        arg.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // The option's value: after '=' or the next argument.
    auto value = [&]() -> std::optional<std::string_view> {
      if (inlineValue) return inlineValue;
      if (i + 1 < argc) return std::string_view(argv[++i]);
      return std::nullopt;
    };
    auto flag = [&](bool* b) -> base::Status {
      if (inlineValue) {
        return base::Status::Error(std::string(arg) + " takes no value");
      }
      *b = true;
      return {};
    };
    auto missing = [&] {
      return base::Status::Error(std::string(arg) + " needs a value");
    };
    if (arg == "-h" || arg == "--help") {
      if (base::Status s = flag(&out.help); !s.ok()) return s;
    } else if (arg == "--utc") {
      if (base::Status s = flag(&out.server.utc); !s.ok()) return s;
    } else if (arg == "--quiet") {
      if (base::Status s = flag(&out.quiet); !s.ok()) return s;
    } else if (arg == "--listen") {
      std::optional<std::string_view> v = value();
      if (!v) return missing();
      out.server.listen = std::string(*v);
    } else if (arg == "--port-file") {
      std::optional<std::string_view> v = value();
      if (!v || v->empty()) return missing();
      out.portFile = std::string(*v);
    } else if (arg == "--history") {
      std::optional<std::string_view> v = value();
      if (!v) return missing();
      std::optional<std::size_t> n = Number(*v, kMaxHistory);
      if (!n) {
        return base::Status::Error("--history wants a number from 0 to " +
                                   std::to_string(kMaxHistory));
      }
      out.server.chat.history = *n;
    } else if (arg == "--max-connections") {
      std::optional<std::string_view> v = value();
      if (!v) return missing();
      std::optional<std::size_t> n = Number(*v, 1'000'000);
      if (!n || *n == 0) {
        return base::Status::Error(
            "--max-connections wants a number from 1 to 1000000");
      }
      out.server.maxConnections = *n;
    } else {
      return base::Status::Error("unknown argument " + std::string(arg));
    }
  }
  return out;
}

}  // namespace server
