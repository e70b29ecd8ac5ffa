/*
 * Builds the single-process link over an in-memory coordinator and answers each enrolment through
 * its callback before returning.
 */
#include "cluster/link.hpp"

namespace hub::cluster {

common::Result<std::unique_ptr<Local>> NewLocal(std::string_view cidr, std::size_t maxPeers)
{
  auto mesh = mesh::NewCoordinator(cidr, maxPeers);
  if (!mesh)
    return mesh.error();
  // std::make_unique cannot reach the private constructor; this friend can.
  return std::unique_ptr<Local>(new Local(std::move(*mesh)));
}

void Local::enroll(Enrolment e, EnrollDone done)
{
  auto peer = mesh_->Enroll(e.wallet, e.id, e.name, e.role, e.publicKey, e.endpoint);
  if (!peer)
  {
    done(peer.error(), {});
    return;
  }
  done(std::move(*peer), mesh_->Peers(e.wallet));
}

} // namespace hub::cluster
