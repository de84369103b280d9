// I/O completion ports: which request ends queue a packet, association, and
// posted packets.
#include "user_test_support.h"

namespace usertest {
namespace {

// Runs a completion port against a test driver's file. The fixture opens a file and ties it to a
// new port under kFileKey; each test then issues requests or posts packets and looks at what the
// port hands back. Take polls with a zero timeout, so it shows what is queued at that moment,
// while tests that need a pending request to end wait with INFINITE and let virtual time run to
// it. An OVERLAPPED and its result buffer must stay alive until its request has ended, which is
// why they are locals of the test body.
constexpr ULONG_PTR kFileKey = 0x51;

class CompletionPortTest : public UserModeTest {
protected:
    CompletionPortTest()
    {
        file = Open();
        // A null existing port makes this one call both create the port and associate the file
        // with it.
        port = CreateIoCompletionPort(file, nullptr, kFileKey, 0);
    }
    // A test that closes file itself must null it, or this would close the same handle value a
    // second time.
    ~CompletionPortTest() override
    {
        CloseHandle(file);
        CloseHandle(port);
    }

    // A FALSE result has two meanings, told apart by overlapped: null means no packet was taken,
    // non-null means a packet was taken for a request that failed.
    struct Packet {
        BOOL result;
        DWORD error;
        DWORD bytes;
        ULONG_PTR key;
        OVERLAPPED* overlapped;
    };

    // Takes a packet without waiting.
    Packet Take()
    {
        Packet packet{};
        // A successful call need not touch the last error, so it is cleared first and read
        // straight after, before another call can replace it.
        SetLastError(ERROR_SUCCESS);
        packet.result = GetQueuedCompletionStatus(port, &packet.bytes, &packet.key, &packet.overlapped, 0);
        packet.error = GetLastError();
        return packet;
    }

    HANDLE file = nullptr;
    HANDLE port = nullptr;
};

// The rule the ASIO worker counts its requests by: a request that ends at
// once still queues a packet unless it failed; only a failure at once is
// told by the return value alone.
TEST_F(CompletionPortTest, RequestsThatEndAtOnceQueueAPacketUnlessTheyFailed)
{
    struct Case {
        NTSTATUS status;
        BOOL callResult;
        DWORD callError;
        bool packet;
        BOOL packetResult;
    };
    // STATUS_BUFFER_OVERFLOW is a warning, not an error status: the call returns FALSE with
    // ERROR_MORE_DATA, yet a packet follows. The two error statuses below it queue nothing.
    const Case cases[] = {
        {STATUS_SUCCESS, TRUE, ERROR_SUCCESS, true, TRUE},
        {STATUS_BUFFER_OVERFLOW, FALSE, ERROR_MORE_DATA, true, FALSE},
        {STATUS_INVALID_PARAMETER, FALSE, ERROR_INVALID_PARAMETER, false, FALSE},
        {STATUS_DELETE_PENDING, FALSE, ERROR_ACCESS_DENIED, false, FALSE},
    };
    ASSERT_NE(port, nullptr);
    for (const Case& c : cases) {
        // A fresh block and event for each case, so a signal or status left by one case cannot
        // satisfy the next.
        OverlappedWithEvent overlapped;
        USERTEST_COMPLETION completion{c.status, 0};
        DWORD bytes = 0;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(DeviceIoControl(file, IOCTL_USERTEST_COMPLETE, &completion, sizeof(completion), nullptr, 0, &bytes,
                                  &overlapped),
                  c.callResult);
        EXPECT_EQ(GetLastError(), c.callError);

        Packet packet = Take();
        if (c.packet) {
            EXPECT_EQ(packet.result, c.packetResult);
            EXPECT_EQ(packet.overlapped, &overlapped);
            EXPECT_EQ(packet.key, kFileKey);
            EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
            EXPECT_EQ(StatusOf(overlapped), c.status);
        } else {
            EXPECT_FALSE(packet.result);
            EXPECT_EQ(packet.overlapped, nullptr);
            EXPECT_EQ(packet.error, static_cast<DWORD>(WAIT_TIMEOUT));
            // Nor is the status block written or the event set.
            EXPECT_EQ(StatusOf(overlapped), STATUS_PENDING);
            EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        }
    }
}

TEST_F(CompletionPortTest, PendedRequestQueuesItsPacketWhenItEnds)
{
    OverlappedWithEvent finished;
    OverlappedWithEvent cancelled;
    USERTEST_PEND_RESULT results[2]{};
    EXPECT_FALSE(Pend(file, &finished, &results[0], 2));
    // No delay is passed here, unlike the 2 above, and this request is still pending when it is
    // cancelled below.
    EXPECT_FALSE(Pend(file, &cancelled, &results[1]));
    EXPECT_FALSE(Take().result);

    Packet packet{};
    // The wait moves virtual time to the driver's timer.
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &packet.bytes, &packet.key, &packet.overlapped, INFINITE));
    EXPECT_EQ(packet.overlapped, &finished);
    EXPECT_EQ(packet.bytes, sizeof(USERTEST_PEND_RESULT));

    ASSERT_TRUE(CancelIoEx(file, &cancelled));
    // Take does not wait, so the cancelled request's packet must already be queued when CancelIoEx
    // returns.
    packet = Take();
    EXPECT_FALSE(packet.result);
    EXPECT_EQ(packet.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(packet.overlapped, &cancelled);
    EXPECT_EQ(packet.key, kFileKey);
}

TEST_F(CompletionPortTest, EventWithItsLowBitSetAsksForNoPacket)
{
    OverlappedWithEvent overlapped;
    HANDLE event = overlapped.hEvent;
    // The tag bit only suppresses the packet. The event is still signalled, so the wait below uses
    // the untagged handle.
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
    ULONG value = 3;
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(file, IOCTL_USERTEST_ECHO, &value, sizeof(value), &value, sizeof(value), &bytes,
                                &overlapped));
    EXPECT_FALSE(Take().result);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // Puts the plain handle back so the object goes out of scope with the one it started with.
    overlapped.hEvent = event;
}

TEST_F(CompletionPortTest, FileTakesOnePortForItsLifeAndOnlyWhenOverlapped)
{
    ASSERT_NE(port, nullptr);
    // INVALID_HANDLE_VALUE creates a port with no file attached.
    HANDLE other = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(other, nullptr);
    HANDLE synchronous = Open(0);

    struct Case {
        HANDLE file;
        HANDLE existing;
    };
    // In order: the port it already has, a different port, a request for a new port, and a file
    // opened without the overlapped flag.
    const Case cases[] = {{file, port}, {file, other}, {file, nullptr}, {synchronous, other}};
    for (const Case& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateIoCompletionPort(c.file, c.existing, 1, 0), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // A file's port goes on getting its packets.
    ULONG value = 3;
    DWORD bytes = 0;
    // No event here: the packet is the only notice. The block can serve the second file's request
    // too, because the first has ended and its packet was taken.
    OVERLAPPED overlapped{};
    EXPECT_TRUE(DeviceIoControl(file, IOCTL_USERTEST_ECHO, &value, sizeof(value), &value, sizeof(value), &bytes,
                                &overlapped));
    EXPECT_TRUE(Take().result);

    // A second file joins an existing port, under its own key.
    HANDLE second = Open();
    // Success returns the existing port's own handle, not a new one, so there is nothing extra to
    // close.
    EXPECT_EQ(CreateIoCompletionPort(second, port, 0x52, 0), port);
    EXPECT_TRUE(DeviceIoControl(second, IOCTL_USERTEST_ECHO, &value, sizeof(value), &value, sizeof(value), &bytes,
                                &overlapped));
    EXPECT_EQ(Take().key, 0x52u);

    // An existing port with no file leaves nothing to associate, so it is refused.
    EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, port, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    for (HANDLE handle : {other, synchronous, second}) {
        CloseHandle(handle);
    }
}

TEST_F(CompletionPortTest, PostedPacketsComeBackAsPostedInOrder)
{
    OVERLAPPED marker{};
    // An all-zero packet is valid: Take then gives a null overlapped with a TRUE result, where an
    // empty port gives FALSE.
    EXPECT_TRUE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
    EXPECT_TRUE(PostQueuedCompletionStatus(port, 9, 0x77, &marker));

    Packet packet = Take();
    EXPECT_TRUE(packet.result);
    EXPECT_EQ(packet.overlapped, nullptr);
    EXPECT_EQ(packet.key, 0u);
    packet = Take();
    EXPECT_TRUE(packet.result);
    EXPECT_EQ(packet.bytes, 9u);
    EXPECT_EQ(packet.key, 0x77u);
    EXPECT_EQ(packet.overlapped, &marker);

    // A file handle is not a port, even when the file is associated with one.
    EXPECT_FALSE(PostQueuedCompletionStatus(file, 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(CompletionPortTest, WaitForAPacketTimesOutInVirtualTime)
{
    const LONGLONG start = NowMs();
    Packet packet{};
    // A non-null start value, so the null check below proves that the timed-out call cleared it.
    packet.overlapped = reinterpret_cast<OVERLAPPED*>(1);
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &packet.bytes, &packet.key, &packet.overlapped, 25));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(packet.overlapped, nullptr);
    // Equality holds because the virtual clock stops exactly at the 25 ms timeout; a real clock
    // could overshoot.
    EXPECT_EQ(NowMs() - start, 25);
}

// A request that ends after its file's handle closed still reports to the port.
TEST_F(CompletionPortTest, RequestOutlivingItsHandleStillQueuesItsPacket)
{
    OverlappedWithEvent overlapped;
    USERTEST_PEND_RESULT result{};
    // Being uncancelable, the request is not cut short by the close below and runs on to its own
    // end.
    EXPECT_FALSE(Pend(file, &overlapped, &result, 3, USERTEST_PEND_UNCANCELABLE));
    EXPECT_TRUE(CloseHandle(file));
    file = nullptr;

    Packet packet{};
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &packet.bytes, &packet.key, &packet.overlapped, INFINITE));
    EXPECT_EQ(packet.overlapped, &overlapped);
    EXPECT_EQ(packet.key, kFileKey);
}

}  // namespace
}  // namespace usertest
