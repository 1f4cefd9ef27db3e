// SPDX-License-Identifier: MIT
#include "ActualizarEngineLink.h"

#include "ActualizarEngine.h"

namespace {

// Owns a TActualizarEngine and passes each of the four window events straight to it, so the window
// sees only IActualizarEngine.
class TEngineLink final : public IActualizarEngine {
public:
    explicit TEngineLink(IActualizarView& view) : FEngine(view) {}

    void FormCreate(const std::optional<std::string>& group) override { FEngine.FormCreate(group); }
    void btnActualizarOnClick() override { FEngine.btnActualizarOnClick(); }
    void btnVerMejorasOnClick() override { FEngine.btnVerMejorasOnClick(); }
    void FormDestroy() override { FEngine.FormDestroy(); }

private:
    TActualizarEngine FEngine;
};

} // namespace

// Matches TEngineFactory, so it can be handed to TActualizarForm's constructor.
std::unique_ptr<IActualizarEngine> CreateActualizarEngine(IActualizarView& view) {
    return std::make_unique<TEngineLink>(view);
}
