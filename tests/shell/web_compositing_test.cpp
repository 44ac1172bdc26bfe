// The web view's compositing choice: which GL renderers are CPU rasterisers, and how the override and a
// failed probe decide.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/web_compositing.hpp"

namespace kelvane::shell {
namespace {

// Each renderer string goes through both is_software_renderer and choose_web_compositing, so the
// classifier and the choice built on it are held to the same answer: a row with software true must
// give gpu false.
TEST(WebCompositing, RendererStringsTellCpuRasterisersFromGpus) {
  struct Case {
    const char* name;
    const char* renderer;
    bool software;
  };
  // The wrapper's name settles nothing by itself: "virgl (LLVMPIPE ...)" counts as software while
  // "virgl (Mesa Intel(R) ...)" does not, and the two D3D12 rows split the same way. The capitals
  // in that first string also mean that a match has to ignore case and look past the start of the
  // text.
  const Case cases[] = {
      {"Mesa's llvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"Mesa's softpipe", "softpipe", true},
      {"Mesa's classic rasteriser", "Software Rasterizer", true},
      {"a virtual GPU whose host renders with llvmpipe", "virgl (LLVMPIPE (LLVM 15.0.6, 256 bits))", true},
      {"SwiftShader behind ANGLE", "ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", true},
      {"Windows' fallback adapter through D3D12", "D3D12 (Microsoft Basic Render Driver)", true},
      {"an Intel GPU", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      // Mesa's AMD driver names its shader compiler, LLVM, without being a CPU rasteriser.
      {"an AMD GPU compiled by LLVM", "AMD Radeon RX 6600 (navy_flounder, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"an NVIDIA GPU", "NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"a GPU through D3D12", "D3D12 (NVIDIA GeForce GTX 1080)", false},
      {"a virtual GPU with a real host GPU", "virgl (Mesa Intel(R) UHD Graphics 620 (KBL GT2))", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.name;
    // The null setting stands for an absent override, which leaves the renderer string as the only
    // input to the choice.
    EXPECT_EQ(choose_web_compositing(std::string(c.renderer), nullptr).gpu, !c.software) << c.name;
  }
}

// A recognised setting wins over the renderer in both directions, otherwise the renderer decides,
// and a missing renderer means software.
TEST(WebCompositing, OverrideAndFailedProbe) {
  const std::optional<std::string> llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
  const std::optional<std::string> gpu = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
  struct Case {
    const char* name;
    std::optional<std::string> renderer;
    const char* setting;
    bool gpu;
    const char* line;
  };
  // Each row holds the full expected log line as well as the choice, because the line must also
  // give the reason: the renderer found, the override that was applied, or the value that was
  // ignored. An empty setting leaves no trace in the line, unlike "maybe", which is reported.
  const Case cases[] = {
      {"llvmpipe", llvmpipe, nullptr, false,
       "[shell] web view compositing: software, without GL (GL renderer: llvmpipe (LLVM 15.0.6, 256 bits))"},
      {"a GPU", gpu, nullptr, true, "[shell] web view compositing: GPU (GL renderer: Mesa Intel(R) UHD Graphics 620 (KBL GT2))"},
      // Without a GL context the web view could not composite through GL either.
      {"no GL at all", std::nullopt, nullptr, false, "[shell] web view compositing: software, without GL (no GL context could be made)"},
      {"GL forced on llvmpipe", llvmpipe, "gpu", true,
       "[shell] web view compositing: GPU (set by KELVANE_WEB_COMPOSITING; GL renderer: llvmpipe (LLVM 15.0.6, 256 bits))"},
      {"software forced on a GPU, any case", gpu, "Software", false,
       "[shell] web view compositing: software, without GL (set by KELVANE_WEB_COMPOSITING; GL renderer: Mesa Intel(R) "
       "UHD Graphics 620 (KBL GT2))"},
      {"an unknown value leaves the probe's choice", llvmpipe, "maybe", false,
       "[shell] web view compositing: software, without GL (GL renderer: llvmpipe (LLVM 15.0.6, 256 bits); "
       "KELVANE_WEB_COMPOSITING=maybe ignored)"},
      {"an empty value is unset", gpu, "", true, "[shell] web view compositing: GPU (GL renderer: Mesa Intel(R) UHD Graphics 620 (KBL GT2))"},
  };
  for (const Case& c : cases) {
    const WebCompositing choice = choose_web_compositing(c.renderer, c.setting);
    EXPECT_EQ(choice.gpu, c.gpu) << c.name;
    // The text is compared whole, so any change to the wording has to be made in the table too.
    EXPECT_EQ(web_compositing_line(choice), c.line) << c.name;
  }
}

TEST(WebCompositing, ProbeOfAMissingDisplayFindsNoRenderer) {
  // With no X server at that display number the probe must return nullopt instead of failing the
  // process; the "no GL at all" row above shows what the choice makes of that result.
  EXPECT_EQ(probe_gl_renderer(":987654"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::shell
