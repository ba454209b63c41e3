// Renders every view state there is to <folder>/<name>.png, offscreen, with
// a stand-in engine and a fresh store: `make screenshots`.

#include "fake_vpn_service.h"
#include "helpers/my_dialogs.h"
#include "helpers/notice_queue.h"
#include "helpers/pref.h"
#include "my_app.h"
#include "services/vpn/vpn_service_adapter.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <functional>

Q_IMPORT_QML_PLUGIN(LumoraPlugin)

namespace {

constexpr auto gallery = R"(
import QtQuick
import QtQuick.Controls
import Lumora

Rectangle {
    anchors.fill: parent
    color: Theme.scaffoldBackground
    Column {
        anchors.centerIn: parent
        width: 420
        spacing: 16
        ButtonWidget {
            width: parent.width; text: "登录"
            borderColor: "black"; fillColor: "black"; textColor: "white"
        }
        ButtonWidget {
            width: parent.width; text: "登录"; isLoading: true
            borderColor: "black"; fillColor: "black"; textColor: "white"
        }
        ButtonWidget {
            width: parent.width; text: "注册"
            borderColor: "#E0E0E0"; fillColor: "white"; textColor: "black"
        }
        TextController { width: parent.width; hint: "请输入手机号"; kind: TextController.Phone }
        TextController { width: parent.width; hint: "密码"; text: "secret"; obscureText: true }
        TextController {
            width: parent.width; hint: "邮箱"; validator: "请输入邮箱"
            Component.onCompleted: validate()
        }
        HorizontalOrLine { width: parent.width; label: "或使用以下方式登录" }
    }
}
)";

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QString folder =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    QDir().mkpath(folder);
    QTemporaryDir store;
    // The first allocation finds nobody: no backend is needed for a picture.
    qputenv("LUMORA_BACKEND_URL", "http://127.0.0.1:9");
    FakeVpnService engine;
    VpnServiceAdapter::setStandIn(&engine);
    Pref::initializeStore(store.path());

    MyApp app;
    if (!app.load())
        return 1;
    if (!QTest::qWaitFor([&] { return app.firstFrameShown(); }, 10'000)) {
        std::fprintf(stderr, "the window never drew its first frame\n");
        return 1;
    }
    QQuickWindow* window = app.window();
    NoticeQueue::instance().setDisplayTime(std::chrono::hours(1));

    int failures = 0;
    const auto shoot = [&](const char* name, const std::function<void()>& arrange) {
        arrange();
        QTest::qWait(400); // animations settle
        const QString path = QDir(folder).filePath(QString::fromLatin1(name) + ".png");
        if (window->grabWindow().save(path)) {
            std::printf("%s\n", qPrintable(path));
        } else {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            ++failures;
        }
        NoticeQueue::instance().dismiss();
    };

    shoot("home", [] {});
    shoot("notice_info", [] { MyDialogs::info(QStringLiteral("正在加载节点配置，请稍候...")); });
    shoot("notice_error_retry", [] {
        MyDialogs::error(QStringLiteral("VPN 启动失败: mihomo did not become ready"),
                         NoticeQueue::Action{QStringLiteral("重试"), [] {}});
    });
    shoot("notice_success", [] { MyDialogs::success(QStringLiteral("登录成功")); });

    QQmlComponent component(&app.qml());
    component.setData(gallery, QUrl());
    auto* page = qobject_cast<QQuickItem*>(component.create());
    if (!page) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    page->setParentItem(window->contentItem());
    page->setParent(window);
    shoot("form_widgets", [] {});

    // A small window: the same content must still fit.
    shoot("form_widgets_small", [window] { window->resize(800, 520); });
    delete page;
    shoot("notice_error_retry_small", [] {
        MyDialogs::error(QStringLiteral("VPN 启动失败: mihomo did not become ready"),
                         NoticeQueue::Action{QStringLiteral("重试"), [] {}});
    });

    app.shutDown();
    return failures == 0 ? 0 : 1;
}
