// vuskd: banner, the application object, and the exit code of the run.
#include <string_view>
#include <vector>

#include "server/server_app.hpp"
#include "support/console.hpp"

int main(int argc, char** argv)
{
    ConNewLine();
    ConWriteLn(TitleLine());
    ConNewLine();
    ConWriteLn("Project begun 16th Dec 2026 - written by the vuskd developers");
    ConNewLine();

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    auto app = ServerApp::Create(args);
    App = app.get();
    const int exitCode = app->Init();
    App = nullptr;
    app.reset();
    return exitCode;
}
