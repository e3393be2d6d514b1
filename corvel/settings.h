#pragma once

// Framework-wide settings. Each starts with the framework's default (the TCP
// frame protocol, the Protocol Buffers codec, the socket transport, a registry
// that does nothing, the standard-output logger) and is replaced, if at all,
// before any server or client is made.

#include <functional>
#include <memory>
#include <vector>

#include "corvel/codec.h"
#include "corvel/logger.h"
#include "corvel/protocol.h"
#include "corvel/registry.h"
#include "corvel/transport.h"

namespace corvel {

class ServerFilter;

using TransporterCreater = std::function<std::shared_ptr<Transporter>()>;
using ServerTransporterCreater = std::function<std::shared_ptr<ServerTransporter>()>;

void RegisterProtocol(std::shared_ptr<const Protocol> p);
void RegisterCodec(std::shared_ptr<const Codec> c);
void RegisterTransporter(TransporterCreater client, ServerTransporterCreater server);
void RegisterRegistry(std::shared_ptr<Registry> r);
// Replaces the logger in force.
void RegisterLogger(std::shared_ptr<Logger> l);
// Filters copied into every server made afterwards.
void RegisterGlobalServerFilters(std::vector<std::shared_ptr<ServerFilter>> filters);

// The settings in force; a cleared protocol, codec or creater reads as nullptr.
std::shared_ptr<const Protocol> CurrentProtocol();
std::shared_ptr<const Codec> CurrentCodec();
TransporterCreater CurrentTransporterCreater();
ServerTransporterCreater CurrentServerTransporterCreater();
std::shared_ptr<Registry> CurrentRegistry();
std::shared_ptr<Logger> logger();
std::vector<std::shared_ptr<ServerFilter>> GlobalServerFilters();

// The registry in force until RegisterRegistry: registers and deregisters
// nothing, finds no services.
std::shared_ptr<Registry> NewDefaultRegistry();

}  // namespace corvel
