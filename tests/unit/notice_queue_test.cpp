/*
 * Checks a queue that shows short notices one at a time, each for the duration given to its
 * constructor. Notices are accepted while a window is available, the one in front supplies text,
 * kind and action, and currentChanged marks each change of it. Tests build their own queue, except
 * the last, which goes through MyDialogs to the application's instance.
 */
#include "helpers/my_dialogs.h"
#include "helpers/notice_queue.h"

#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

class NoticeQueueTest : public QObject {
    Q_OBJECT

private slots:
    void droppedWithoutAWindow();
    void shownOneAfterAnotherForTheirFullTime();
    void anErrorWithAnActionStaysUntilPressedOrDismissed();
    void myDialogsPostToTheApplicationQueue();
};

void NoticeQueueTest::droppedWithoutAWindow()
{
    NoticeQueue queue(50ms);
    queue.post({QStringLiteral("info"), QStringLiteral("early"), std::nullopt});
    QCOMPARE(queue.pending(), 0);
    // Gaining a window does not bring the early notice back: "later" is in front at once.
    queue.setWindowAvailable(true);
    queue.post({QStringLiteral("info"), QStringLiteral("later"), std::nullopt});
    QCOMPARE(queue.text(), QStringLiteral("later"));
}

void NoticeQueueTest::shownOneAfterAnotherForTheirFullTime()
{
    NoticeQueue queue(200ms);
    queue.setWindowAvailable(true);
    QStringList shown;
    connect(&queue, &NoticeQueue::currentChanged, this, [&] { shown.append(queue.text()); });
    queue.post({QStringLiteral("info"), QStringLiteral("first"), std::nullopt});
    queue.post({QStringLiteral("success"), QStringLiteral("second"), std::nullopt});
    QCOMPARE(queue.text(), QStringLiteral("first")); // not cut short by the second
    // Half of the 200 ms, so the first notice must still be up although a second is waiting.
    QTest::qWait(100);
    QCOMPARE(queue.text(), QStringLiteral("first"));
    QTRY_COMPARE(queue.text(), QStringLiteral("second"));
    QCOMPARE(queue.kind(), QStringLiteral("success"));
    // Running out of notices also emits currentChanged, with an empty text, hence the third entry
    // in the list.
    QTRY_COMPARE(queue.text(), QString());
    QCOMPARE(shown, (QStringList{"first", "second", ""}));
}

void NoticeQueueTest::anErrorWithAnActionStaysUntilPressedOrDismissed()
{
    NoticeQueue queue(50ms);
    queue.setWindowAvailable(true);
    int pressed = 0;
    queue.post({QStringLiteral("error"), QStringLiteral("VPN 启动失败: x"),
                NoticeQueue::Action{QStringLiteral("重试"), [&pressed] { ++pressed; }}});
    queue.post({QStringLiteral("info"), QStringLiteral("after"), std::nullopt});
    // Four times the 50 ms display time: an ordinary notice would have gone by now.
    QTest::qWait(200);
    QCOMPARE(queue.actionLabel(), QStringLiteral("重试"));
    // Running the action also ends its notice, so the next one is in front as soon as the call
    // returns.
    queue.triggerAction();
    QCOMPARE(pressed, 1);
    QCOMPARE(queue.text(), QStringLiteral("after"));

    queue.post({QStringLiteral("error"), QStringLiteral("again"),
                NoticeQueue::Action{QStringLiteral("重试"), {}}});
    QTRY_COMPARE(queue.text(), QStringLiteral("again"));
    // Dismissing moves on without running an action, so the count stays at 1.
    queue.dismiss();
    QCOMPARE(queue.text(), QString());
    QCOMPARE(pressed, 1);
}

void NoticeQueueTest::myDialogsPostToTheApplicationQueue()
{
    NoticeQueue& queue = NoticeQueue::instance();
    MyDialogs::info(QStringLiteral("dropped: no window yet"));
    QCOMPARE(queue.pending(), 0);
    queue.setWindowAvailable(true);
    MyDialogs::error(QStringLiteral("订阅失败"));
    MyDialogs::success(QStringLiteral("订阅成功"));
    QCOMPARE(queue.kind(), QStringLiteral("error"));
    // The notice being shown counts as pending: one error in front and one success behind it make
    // 2.
    QCOMPARE(queue.pending(), 2);
    queue.setWindowAvailable(false);
    QCOMPARE(queue.pending(), 0);
}

QTEST_GUILESS_MAIN(NoticeQueueTest)
#include "notice_queue_test.moc"
