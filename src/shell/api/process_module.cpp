// The process module (exit, relaunch) and the programs of the shell module: execute runs a
// program to its end and answers with its output; spawn starts one that the page then writes to,
// closes the input of or kills, and whose output and end come to the page as events. The program
// scope of the shell configuration decides which programs a page may run at all. The children
// belong to the window of the page that started them and are stopped when that page or window
// goes, and when the application ends.
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "shell/api/events.h"
#include "shell/api/operations.h"
#include "shell/api/programs.h"
#include "shell/gtk/backend.h"
#include "shell/sys/utf8.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

// What execute keeps of a program's output, both streams together. A program that writes more is
// stopped: the answer must fit in memory, and a page that wants more reads it as it comes.
constexpr std::size_t kMaxCollectedOutput = 16 * 1024 * 1024;

std::shared_ptr<Children> children_of(const AppHandle& app) {
  return app.state_or_make<Children>([] { return std::make_shared<Children>(); });
}

// The program and its arguments, checked against the program scope before anything runs.
struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
};

Result<ProgramCall> program_call(const OperationCall& oc) {
  ProgramCall pc{oc.args.path("program"), oc.args.texts("args")};
  for (const std::string& arg : pc.args)
    if (arg.find('\0') != std::string::npos)
      throw ArgumentError{"`args` holds a NUL character, which no argument can"};
  const auto& scope = oc.call.app().context().settings.program_scope;
  if (Status allowed = check_program(scope, pc.program, pc.args); !allowed) return allowed.error();
  return pc;
}

json exit_value(const ChildExit& exit) {
  return json{{"code", exit.code ? json(*exit.code) : json(nullptr)},
              {"signal", exit.signal ? json(*exit.signal) : json(nullptr)}};
}

struct Collected {
  std::string out[2];
  bool overflow = false;
};

Result<json> execute(OperationCall& oc) {
  auto pc = program_call(oc);
  if (!pc) return pc.error();
  const std::string program = pc.value().program;
  auto call = std::make_shared<PageCall>(std::move(oc.call));
  auto collected = std::make_shared<Collected>();
  ChildSink sink;
  sink.output = [collected](OutputStream stream, std::string_view data) {
    std::string* out = collected->out;
    if (out[0].size() + out[1].size() + data.size() > kMaxCollectedOutput) {
      collected->overflow = true;
      return false;
    }
    out[stream == OutputStream::Stdout ? 0 : 1].append(data);
    return true;
  };
  sink.closed = [collected, call, program](ChildExit exit) {
    if (collected->overflow)
      return call->reject("the output of " + program +
                          " passed 16 MiB, so the program was stopped; spawn reads output as it "
                          "comes");
    json value = exit_value(exit);
    value["stdout"] = std::move(collected->out[0]);
    value["stderr"] = std::move(collected->out[1]);
    call->resolve(value);
  };
  auto started =
      children_of(call->app())
          ->start(program, pc.value().args, call->window()->label(), false, std::move(sink));
  if (!started) call->reject(started.error().message);
  return json(nullptr);
}

// What a page has not yet taken of its events, beyond which the programs it started wait: their
// output stays in their pipes, where a program that fills them waits in its write. The event
// queue's own bound (which drops the oldest) is then never reached by output, so nothing a
// program writes is lost however slowly its page reads, and the host holds about this much per
// page.
constexpr std::size_t kPausedAtBytes = std::size_t{1} << 20;
constexpr std::size_t kPausedAtEvents = EventHub::kMaxQueuedEvents / 2;

// The event that carries a spawned program's output and end to the page that started it.
constexpr std::string_view kChildEvent = "orsel://child";

// A spawned program's output as text, each stream decoded on its own. Only the watcher thread
// touches it once the program runs.
struct SpawnedOutput {
  AppHandle app;
  std::string window;
  int pid = 0;
  Utf8Pieces text[2];  // stdout, stderr

  void emit(json payload) const {
    payload["pid"] = pid;
    (void)emit_event(app, window, std::string(kChildEvent), std::move(payload));
  }
  void emit_text(const char* kind, std::string data) const {
    if (!data.empty()) emit(json{{"kind", kind}, {"data", std::move(data)}});
  }
};

Result<json> spawn(OperationCall& oc) {
  auto pc = program_call(oc);
  if (!pc) return pc.error();
  const AppHandle& app = oc.call.app();
  const std::string& window = oc.call.window()->label();
  auto output = std::make_shared<SpawnedOutput>(SpawnedOutput{app, window, 0, {}});
  ChildSink sink;
  sink.started = [output](int pid) { output->pid = pid; };
  sink.output = [output](OutputStream stream, std::string_view data) {
    const bool out = stream == OutputStream::Stdout;
    output->emit_text(out ? "stdout" : "stderr", output->text[out ? 0 : 1].next(data));
    return true;
  };
  sink.closed = [output](ChildExit exit) {
    output->emit_text("stdout", output->text[0].end());
    output->emit_text("stderr", output->text[1].end());
    json value = exit_value(exit);
    value["kind"] = "close";
    output->emit(std::move(value));
  };
  event_hub(app.backend());
  sink.ready = [hub = app.state<EventHub>(), window] {
    const EventHub::Held held = hub->held(window);
    return held.bytes < kPausedAtBytes && held.events < kPausedAtEvents;
  };
  auto started =
      children_of(app)->start(pc.value().program, pc.value().args, window, true, std::move(sink));
  if (!started) return started.error();
  return json(started.value());
}

// The running program that the call names, by the id spawn gave.
int program_id(const OperationCall& oc) {
  return static_cast<int>(oc.args.integer("pid", 1, INT_MAX));
}

Result<json> write_input(OperationCall& oc) {
  const int pid = program_id(oc);
  // Text as UTF-8, or bytes as they are.
  std::string data =
      oc.args.value("bytes").is_null() ? oc.args.text("data") : oc.args.bytes("bytes");
  return done(children_of(oc.call.app())->write(pid, std::move(data), oc.call.window()->label()));
}

Result<json> close_program_input(OperationCall& oc) {
  const int pid = program_id(oc);
  return done(children_of(oc.call.app())->close_input(pid, oc.call.window()->label()));
}

Result<json> kill_program(OperationCall& oc) {
  const int pid = program_id(oc);
  return done(children_of(oc.call.app())->kill(pid, oc.call.window()->label()));
}

Result<json> exit_process(OperationCall& oc) {
  const auto code = oc.args.optional_integer("code", 0, 255).value_or(0);
  end_application(oc.call.app().backend(), static_cast<int>(code), false);
  return json(nullptr);
}

Result<json> relaunch(OperationCall& oc) {
  end_application(oc.call.app().backend(), 0, true);
  return json(nullptr);
}

}  // namespace

void stop_programs_of(Backend& backend, const std::string& window) {
  if (auto children = std::static_pointer_cast<Children>(backend.find_state(typeid(Children))))
    children->stop_owned_by(window);
}

void add_process_module(OperationTable& table) {
  table.push_back({"process|exit", RunOn::Main, exit_process});
  table.push_back({"process|relaunch", RunOn::Main, relaunch});
  table.push_back({"shell|execute", RunOn::Worker, execute});
  table.push_back({"shell|spawn", RunOn::Worker, spawn});
  table.push_back({"shell|write", RunOn::Worker, write_input, "bytes"});
  table.push_back({"shell|close_input", RunOn::Worker, close_program_input});
  table.push_back({"shell|kill", RunOn::Worker, kill_program});
}

}  // namespace shell::gtk
