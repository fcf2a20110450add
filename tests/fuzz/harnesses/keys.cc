// Key parsing: the first byte picks a PEM signer key or a DER private key.
#include "agent_core/rsax.h"
#include "harness.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  const auto [kind, text] = Select(data, 2);
  if (kind == 0) {
    if (auto signer = agent_core::CreateSigner(text)) {
      (void)(*signer)->Public();
      (void)(*signer)->Size();
    }
  } else {
    (void)agent_core::ParsePrivateDER(text);
  }
}

}  // namespace quillmark::fuzz
