#include "ice/relay/server.hpp"

#include <openssl/evp.h>

namespace hub::ice::relay {

Key longTermKey(std::string_view username, std::string_view realm, std::string_view password)
{
  Key key{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, username.data(), username.size());
  EVP_DigestUpdate(ctx, ":", 1);
  EVP_DigestUpdate(ctx, realm.data(), realm.size());
  EVP_DigestUpdate(ctx, ":", 1);
  EVP_DigestUpdate(ctx, password.data(), password.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, key.data(), &n);
  EVP_MD_CTX_free(ctx);
  return key;
}

struct Server::Impl
{
  boost::asio::ip::udp::socket udp;
  boost::asio::ip::tcp::acceptor tcp;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

common::Result<std::unique_ptr<Server>> Server::Create(std::shared_ptr<boost::asio::io_context> ioc,
                                                       boost::asio::ip::udp::socket udp,
                                                       boost::asio::ip::tcp::acceptor tcp,
                                                       RelayAddress address, std::string realm,
                                                       AuthCallback auth)
{
  (void)ioc;
  (void)address;
  (void)realm;
  (void)auth;
  auto impl = std::unique_ptr<Impl>(new Impl{std::move(udp), std::move(tcp)});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

common::Status Server::Close()
{
  boost::system::error_code ec;
  if (impl_->udp.is_open())
    impl_->udp.close(ec);
  if (impl_->tcp.is_open())
    impl_->tcp.close(ec);
  return {};
}

Server::~Server() { (void)Close(); }

} // namespace hub::ice::relay
