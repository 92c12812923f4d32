#include "net/json_rpc.hpp"

#include "base/queue.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace qorvane::net {
namespace {

using Responder = JsonRpcPeer::Responder;
using testing::Property;
using testing::Throws;

SoleFd sole(Fd& fd) {
  return SoleFd::open([&] { return fd.release(); });
}

struct JsonRpc : testing::Test {
  JsonRpcPeer server(JsonRpcPeer::Handlers handlers) { return {sole(up.read), sole(down.write), std::move(handlers)}; }
  JsonRpcPeer client() { return {sole(down.read), sole(up.write), {}}; }

  Pipe up = make_pipe();
  Pipe down = make_pipe();
};

TEST_F(JsonRpc, AnswersFindTheirCallsInAnyOrder) {
  BlockingQueue<Responder> postponed;
  JsonRpcPeer serving =
      server({.request = [&](const std::string& method, const Json& params, const Responder& respond) {
        if (method == "fail") throw ValueError("no good");
        if (method == "echo") respond.result(params);
        if (method == "later") postponed.push(respond);
      }});
  JsonRpcPeer calling = client();

  Json late;
  const Event answered = run_in_background("later", [&] { late = calling.call("later", {}); });
  const Responder first = *postponed.pop();
  EXPECT_EQ(calling.call("echo", "two\nlines"), "two\nlines");
  first.result(7);
  answered.wait();
  EXPECT_EQ(late, 7);

  EXPECT_THAT([&] { calling.call("fail", {}); }, testing::ThrowsMessage<RpcError>("no good"));
  EXPECT_THAT([&] { serving.call("any", {}); },
              Throws<RpcError>(Property(&RpcError::code, RpcError::method_not_found)));
}

TEST_F(JsonRpc, ACallEndsOnTimeOutCancellationOrTheEndOfInput) {
  JsonRpcPeer calling = client();
  // Nobody reads, and this is more than a pipe holds.
  EXPECT_THROW(calling.call("big", std::string(1 << 20, 'x'), {.timeout = 10ms}), TimeoutError);
  const Event cancel;
  cancel.set();
  EXPECT_THROW(calling.call("x", {}, {.cancel = cancel}), Interrupted);
  down.write.reset();
  EXPECT_THAT([&] { calling.call("x", {}); }, Throws<RpcError>(Property(&RpcError::code, RpcError::connection_closed)));
  up.read.reset();
}

TEST_F(JsonRpc, SurvivesGarbageAndStillAnswersAfterItsInputEnded) {
  BlockingQueue<Responder> postponed;
  Strings notes;
  JsonRpcPeer serving =
      server({.request = [&](const std::string&, const Json&, const Responder& respond) { postponed.push(respond); },
              .notification = [&](const std::string& method, const Json&) { notes.push_back(method); },
              .answer_garbage = true});
  write_all(up.write.get(), "not json\n{\"method\": \"note\"}\n{\"id\": \"a\", \"method\": \"ask\"}");
  up.write.reset();
  serving.closed().wait();
  const Responder respond = *postponed.pop();
  respond.result(true);
  respond.result(false);
  serving.close();

  EXPECT_EQ(notes, Strings{"note"});
  EXPECT_EQ(read_all(down.read.get()), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
                                       "\n"
                                       R"({"jsonrpc":"2.0","id":"a","result":true})"
                                       "\n");
}

}  // namespace
}  // namespace qorvane::net
