#include "pkg/runtime/component/l4gw/signature.h"

#include <optional>

#include "pkg/cryptography/keys.h"
#include "pkg/cryptography/organization_cipher.h"

namespace cv::component::l4gw {

base::Error ValidatePortMapping(const runshared::Context& context, const logging::Logger& log,
                                const msg::PortMappingRequest& mapping) {
  base::Result<cryptography::Signature> signature =
      cryptography::NewSignatureFromBase64(mapping.signature);
  if (!signature.ok()) return signature.error();

  base::Error err = cryptography::ErrNoAdminKey;
  if (std::optional<cryptography::Key> admin_key = context.registration().AdminKey()) {
    const cryptography::OrganizationCipher cipher(context.registration().Organization().id,
                                                  mapping.node_serial, *admin_key);
    err = cipher.VerifyPortMapping(mapping.private_ip, mapping.private_port, mapping.protocol,
                                   *signature);
  }
  if (!err) return {};
  if (!context.system_cfg.skip_signature_check) {
    log.Errorf("Port mapping {} has no/invalid public-key signature: {}", mapping.id, err);
    return err;
  }
  log.Warnf(
      "Port mapping {} has no/invalid public-key signature: {}; ignoring due to "
      "--skip-signature-check",
      mapping.id, err);
  return {};
}

}  // namespace cv::component::l4gw
