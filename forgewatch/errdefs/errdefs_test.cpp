/*
 * Pins down how errors become HTTP answers. One table runs errors of each kind through HTTPStatus
 * and compares the code; the other two tests look at the message that goes with it and at the
 * refinement of gRPC's "unknown". Many expectations depend on the order of checks or on letter
 * case in the code under test, so a reworded phrase or a moved check should show up here.
 */
#include "forgewatch/errdefs/errdefs.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "common/pkg/ipc/http_server.h"

namespace norvak::forgewatch::errdefs {
namespace {

// Builds an engine error from a bare gRPC number, so that the rows can use codes without a named
// constant.
base::Error grpcErr(int code, std::string message) {
  return buildengine::util::grpcerrors::FromStatus(grpc::Status(static_cast<grpc::StatusCode>(code), message));
}

TEST(ErrdefsTest, StatusOfErrors) {
  // The rows follow the order of the checks: status errors, gRPC codes, known error values, then
  // texts. Neighbouring rows show a rule and its limit: "got 403" is passed on, but "got 042"
  // reads as 42, is under 100 and gives 500. Likewise "Builder Not Found" gives 404 in any case,
  // while "No Such File Or Directory" misses the exact-case phrase and gives 500.
  const struct {
    const char* name;
    base::Error err;
    int status;
  } cases[] = {
      {"status error", NewHTTPError(409, "busy"), 409},
      {"wrapped status error", NewHTTPError(400, "bad").Wrap("handling"), 400},
      {"framework 404", base::Error(std::make_shared<ipc::FrameworkError>(404)), 404},
      {"grpc not found", grpcErr(5, "no such ref"), 404},
      {"grpc unknown refined", grpcErr(2, "lookup: not found"), 404},
      {"grpc unknown refined unavailable", grpcErr(2, "x: unavailable"), 503},
      {"grpc unknown plain", grpcErr(2, "something broke"), 500},
      {"grpc cancelled", grpcErr(1, "gone"), 499},
      {"grpc wrapped once", grpcErr(7, "no").Wrap("calling"), 403},
      {"grpc resource exhausted", grpcErr(8, "full"), 429},
      {"grpc data loss", grpcErr(15, "lost"), 500},
      {"record not found wrapped", ErrRecordNotFound.Wrap("reading build"), 404},
      {"context cancelled", base::ErrCanceled.Wrap("listening"), 502},
      {"deadline", base::ErrDeadlineExceeded, 504},
      {"unexpected eof", base::ErrUnexpectedEOF.Wrap("reading"), 503},
      {"auth token", base::Error::New("pulling: fetching auth token: got 403 Forbidden"), 403},
      {"auth token under 100", base::Error::New("fetching auth token: got 042"), 500},
      {"json syntax", base::Error::New("invalid character 'x' looking for beginning of value"), 400},
      {"http to https", base::Error::New("Client sent an HTTP request to an HTTPS server."), 400},
      {"token", base::Error::New("login: failed to verify token"), 401},
      {"sign-in enforcement", base::Error::New("Sign-in enforcement is enabled"), 401},
      {"suspended", base::Error::New("the account is suspended"), 503},
      {"deadline text", base::Error::New("dial: context deadline exceeded"), 504},
      {"symlinks", base::Error::New("open x: too many levels of symbolic links"), 508},
      {"connect", base::Error::New("error during connect: refused"), 503},
      {"daemon", base::Error::New("Cannot connect to the Norvak daemon at unix:///x"), 503},
      {"login", base::Error::New("denied: Please run 'norvak login'"), 401},
      {"not found text", base::Error::New("Builder Not Found"), 404},
      {"no such file", base::Error::New("open /x: no such file or directory"), 404},
      {"no such file differently cased", base::Error::New("No Such File Or Directory"), 500},
      {"other", base::Error::New("boom"), 500},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, and the name tells which row failed.
    EXPECT_EQ(HTTPStatus(c.err), c.status) << c.name;
  }
}

TEST(ErrdefsTest, StatusErrorMessages) {
  // A gRPC status gives its message alone; any other error its full text.
  EXPECT_EQ(AsStatusError(grpcErr(5, "no such ref").Wrap("reading")).MessageText(), "no such ref");
  // Without a status in the chain, the text added by the wrapping stays in the message, unlike the
  // gRPC case above.
  EXPECT_EQ(AsStatusError(base::Error::New("boom").Wrap("doing")).MessageText(), "doing: boom");
  EXPECT_EQ(NewHTTPError(400, "missing builderid").Message(), "code=400, message=missing builderid");
  auto inner = std::make_shared<HTTPError>(500, "Internal Server Error");
  // The cause is set after construction, which needs the concrete type; NewHTTPError would return
  // only a base::Error.
  inner->SetInternal(base::Error::New("disk full"));
  EXPECT_EQ(inner->Message(), "code=500, message=Internal Server Error, internal=disk full");
  // The decode error comes back as the status error it already is, so its JSON form survives;
  // going through the text rules would have lost it.
  auto decode = AsStatusError(NewDecodeError(base::Error::New("unexpected end of JSON input")));
  EXPECT_EQ(decode.Code(), 400);
  EXPECT_FALSE(decode.TextMessage());
  EXPECT_EQ(decode.MessageJSON(), "{}");
}

// Covers the suffixes that the status table leaves out, and two inputs that must come back
// unchanged.
TEST(ErrdefsTest, CodeFromStatusMessage) {
  EXPECT_EQ(codeFromStatusMessage(2, "a: invalid argument"), 3);
  EXPECT_EQ(codeFromStatusMessage(2, "a: already exists"), 6);
  EXPECT_EQ(codeFromStatusMessage(2, "a: failed precondition"), 9);
  EXPECT_EQ(codeFromStatusMessage(2, "a: not implemented"), 12);
  // The phrase has to end the message, so at the start it leaves the code at 2.
  EXPECT_EQ(codeFromStatusMessage(2, "not found: a"), 2);
  EXPECT_EQ(codeFromStatusMessage(13, "a: not found"), 13);  // only "unknown" is refined
}

}  // namespace
}  // namespace norvak::forgewatch::errdefs
