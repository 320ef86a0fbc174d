#pragma once

namespace Veltrane {

// Texts the engine shows its user outside of any result (a connection made, a connection lost):
// printed on the process's standard output or error, unless the program that embeds the engine
// installs a hook and the hook takes the text (to its own logging, say).
enum class MessageStream { out, err };

struct MessageHook {
  // Called on the thread that shows the text, without a newline; true when the hook took it,
  // false to have it printed as without a hook.
  bool (*deliver)(MessageStream stream, const char* text);
};
void set_message_hook(const MessageHook* hook);  // null removes it; process-wide

// Shows one line: through the hook when one is installed and takes it, else printed (and flushed)
// with a newline on the stream.
void show_message(MessageStream stream, const char* text);

}  // namespace Veltrane
