// A client session's connection carried on the control API's Session stream: each message is a
// piece of the byte stream.
#pragma once

#include <memory>

#include "buildengine/api/services/control/client.h"
#include "buildengine/session/session.h"
#include "platform/netconn/conn.h"

namespace norvak::buildengine::client {

// The byte connection over an open Session stream; the call context must outlive it.
std::unique_ptr<netconn::Conn> streamToConn(
    std::shared_ptr<grpc::ClientContext> call,
    std::unique_ptr<grpc::ClientReaderWriterInterface<tavro::craftmill::v1::BytesMessage,
                                                      tavro::craftmill::v1::BytesMessage>> stream);

// A session dialer that opens the Session stream with the session's headers as metadata.
session::Dialer hijackDialer(std::shared_ptr<api::services::control::ControlClient> cc);

}  // namespace norvak::buildengine::client
