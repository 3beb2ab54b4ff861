#pragma once
// An X display that stands for a busy X server, without timing: a local display socket that
// refuses its first connections, or drops one connection whole as a resetting X server does, and
// forwards the rest to the test's real X server (the one in $DISPLAY). And a display where no
// server listens at all.
//
// Both hold only an abstract unix socket, "\0/tmp/.X11-unix/X<n>", the address libxcb tries first
// on Linux: no file to clean up, and binding fails when the name is taken. The display number is
// well above the low ones Xvfb -displayfd picks, and one whose socket file or lock file exists is
// passed over. A display that drops a connection takes the request on an abstract socket too.
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace window_test {

class BusyDisplay {
 public:
  // Refuses the first `refusals` connections: each is accepted and its sending side shut at once,
  // so the client reads the end of the connection before any X setup reply, as when a busy server
  // drops a fresh connection (libxcb then writes nothing to standard error, unlike for a server's
  // refusal reply). Every later connection is forwarded both ways to the real X server, with the
  // file descriptors passed along it (SCM_RIGHTS), on one thread of this process that never waits
  // on one connection: what a side does not take yet is queued, and a side that has much queued
  // for the other is not read until that drains, so a slow reader holds back only its own sender.
  explicit BusyDisplay(int refusals);
  // Drops its `nth` connection (counted from 1) whole when the client asks for it: a datagram to
  // the display's drop socket (request_drop() sends one) closes it at once, nothing read from it or
  // written to it, as an X server that resets closes a connection that arrived meanwhile. Until
  // then it is left as it is. The client library HELD_WRITE_LIBRARY asks just before the client's
  // first write there, so the write meets the closed socket every time (EPIPE, and SIGPIPE unless
  // the writer holds it): the drop falls between libxcb's wait for a writable socket and its write.
  // client_environment() loads it. Every other connection is forwarded.
  struct Drop {
    int nth;
  };
  explicit BusyDisplay(Drop drop);
  // Drops every connection whole in the same way, each when its client asks (a request drops the
  // oldest connection still held, or else the next one to come): a display that no client reaches.
  struct DropEvery {};
  explicit BusyDisplay(DropEvery);
  // Stops forwarding, joins the thread and closes every socket.
  ~BusyDisplay();
  BusyDisplay(const BusyDisplay&) = delete;
  BusyDisplay& operator=(const BusyDisplay&) = delete;

  // ":<n>"; empty when the display could not be set up, and then why() says why.
  const std::string& name() const { return name_; }
  // A plain connection to the display, as libxcb makes one (non-blocking); -1 when it fails. The
  // caller closes it.
  int connect() const;
  // Asks a display that drops connections to drop one, as HELD_WRITE_LIBRARY does; false when the
  // request could not be sent.
  bool request_drop() const;
  // The changes to a program's environment (as program_test::environment_with takes them) that
  // name this display and, for a display that drops a connection, load HELD_WRITE_LIBRARY into
  // the program to ask for the drop at its first write there.
  std::vector<std::pair<std::string, std::optional<std::string>>> client_environment() const;
  const std::string& why() const { return why_; }
  // Connections refused so far, and connections forwarded to the X server so far.
  int refused() const { return refused_.load(); }
  int forwarded() const { return forwarded_.load(); }
  // Connections dropped whole so far.
  int dropped() const { return dropped_.load(); }
  // File descriptors passed along a forwarded connection so far, either way.
  int passed_descriptors() const { return passed_.load(); }

 private:
  void serve();

  void start();

  // Whether the `accepted`-th connection (counted from 1) is dropped whole.
  bool drops(int accepted) const { return drop_every_ || accepted == drop_; }

  int refusals_ = 0;
  int drop_ = 0;  // the connection dropped whole, counted from 1; 0 for none
  bool drop_every_ = false;
  int number_ = -1;  // this display's number
  int listener_ = -1;
  int stop_ = -1;  // an eventfd: readable once the destructor asks the thread to stop
  int drop_request_ = -1;  // the datagram socket that takes a request to drop
  std::string drop_name_;
  std::string name_;
  std::string why_;
  int server_number_ = -1;  // the display number of the real X server
  std::atomic<int> refused_{0};
  std::atomic<int> dropped_{0};
  std::atomic<int> forwarded_{0};
  std::atomic<int> passed_{0};
  std::thread thread_;
};

// A display name, ":<n>", on which no server listens: its abstract socket is bound but never
// listens, so a connection is refused at once, and no socket file exists. Held for the object's life.
class SilentDisplay {
 public:
  SilentDisplay();
  ~SilentDisplay();
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;

  // Empty when no free display number was found.
  const std::string& name() const { return name_; }

 private:
  int socket_ = -1;
  std::string name_;
};

}  // namespace window_test
