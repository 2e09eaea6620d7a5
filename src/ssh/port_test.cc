#include "ssh/port_test.h"

#include <array>
#include <cstdio>
#include <random>

#include "ssh/connect.h"
#include "ssh/connection.h"
#include "store/known_hosts.h"

namespace tolvanrik {

std::string port_test_conn_id() {
  std::random_device device;
  std::array<unsigned char, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<unsigned char>(device() & 0xff);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string id = "porttest-";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    id += pair;
  }
  return id;
}

asio::awaitable<Status> test_login_on_port(Store& store, SshState& ssh, Runtime& runtime,
                                           const ServerProfile& profile, std::uint16_t port) {
  const auto old_fingerprint = known_host_fingerprint(store, profile.host, profile.port);
  if (old_fingerprint && !known_host_fingerprint(store, profile.host, port)) {
    CO_TRY_STATUS(trust_host(store, profile.host, port, *old_fingerprint));
  }
  ServerProfile copy = profile;
  copy.port = port;
  const std::string conn_id = port_test_conn_id();
  auto outcome = co_await open_connection(store, ssh, runtime, conn_id, copy);
  close_connection(ssh, conn_id);
  if (!outcome.ok()) co_return std::move(outcome).error();
  co_return ok_status();
}

}  // namespace tolvanrik
