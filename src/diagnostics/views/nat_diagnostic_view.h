#pragma once
// The NAT diagnosis sheet and the row-like button that opens it. The sheet starts and stops one probe run
// at a time, shows its stage, then the verdict, the shareable code, the details and the comparison page.
// Everything a run sends back is dropped unless the run is still the current one. Main thread only.
#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "diagnostics/nat_diagnosis.h"
#include "platform/webview/web_view.h"

namespace vexa::diagnostics::views {

// One diagnosis run: whether the router is checked too, and the stages as they begin (called on any thread).
using NATRunner = std::function<Task<NATDiagnosis>(bool includeGateway, std::function<void(NATDiagnosis::Stage)>)>;

// The probe against the STUN servers that `defaults` name.
NATRunner liveNATRunner(std::shared_ptr<UserDefaults> defaults);

// What the sheet is made with; tests replace the runner, the page file and the web views.
struct NATDiagnosticEnvironment {
    NATRunner runner;
    // "ja" or "en": the language the comparison page is shown in.
    std::string language = "en";
    std::filesystem::path comparisonPage;
    platform::webview::WebViewFactory webViews;
    // False while no STUN server is set: the sheet says so and asks nothing.
    bool hasSTUNServer = true;

    // The live probe, the installed page, the platform's web view and the desktop's language.
    static NATDiagnosticEnvironment live(std::shared_ptr<UserDefaults> defaults);
};

// "ja" for a Japanese locale name ("ja", "ja_JP.UTF-8"), "en" for every other.
std::string comparisonLanguage(const std::string& locale);

class NATDiagnosticView : public Gtk::Box {
public:
    NATDiagnosticView(NATDiagnosticEnvironment environment, std::optional<NATDiagnosis> initial,
                      std::function<void()> dismiss);
    ~NATDiagnosticView() override;

    // The controls' actions.
    void start();
    void cancel();
    void close();
    void compare();
    void back();
    void setCheckGateway(bool on);
    // The window went to the background (hidden or minimised): a run under way stops.
    void enteredBackground();

    const std::optional<Uuid>& runID() const;
    NATDiagnosis::Stage stage() const;
    const std::optional<NATDiagnosis>& report() const;
    bool comparing() const;
    bool checkedGateway() const;
    // The result code shown and copied; none without a report.
    std::optional<std::string> code() const;
    // The comparison page's web view while comparing and the page exists.
    platform::webview::WebView* comparisonView() const;

private:
    struct State;
    static Task<void> run(std::weak_ptr<State> weak, Uuid id, bool includeGateway, NATRunner runner);
    void rebuild();
    Gtk::Widget& reportArea();
    Gtk::Widget& comparisonArea();

    std::shared_ptr<State> state_;
};

// "nat.title" with the network symbol; `settings` adds a disclosure chevron, as on a settings row. Opens
// the sheet as a modal window over the button's window; closing it drops all of its state.
class NATDiagnosticButton : public Gtk::Button {
public:
    using EnvironmentMaker = std::function<NATDiagnosticEnvironment()>;
    NATDiagnosticButton(bool settings, EnvironmentMaker environment);
    ~NATDiagnosticButton() override;

    bool presented() const { return sheet_ != nullptr; }
    Gtk::Window* sheet() const { return sheet_.get(); }
    NATDiagnosticView* view() const { return view_; }
    void present();
    void dismiss();

private:
    EnvironmentMaker environment_;
    std::unique_ptr<Gtk::Window> sheet_;
    NATDiagnosticView* view_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::diagnostics::views
