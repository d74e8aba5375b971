// The process module (exit, relaunch) and the programs of the shell module: execute runs a
// program to its end and answers with its output; the program scope of the shell configuration
// decides which programs a page may run at all. The children belong to the window of the page
// that started them and are stopped when that page or window goes, and when the application ends.
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/backend.h"
#include "shell/gtk/modules.h"
#include "shell/programs.h"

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
}

}  // namespace shell::gtk
