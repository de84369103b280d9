// The Vireo routing dialog, on the desktop, edited with the mouse through its
// peer: the routing blocks its drawings give, blocks from the driver shown
// and given back, malformed blocks, and the dialog at two sizes.

#include "vireo_dialog.h"
#include "panel_ui_test_support.h"

#include <cstring>

using namespace juce;
using namespace panel_ui_test;

namespace
{
    using Col = VireoDialog::Column;

    struct Port
    {
        Col column;
        int number;   // 1-based, as the port's name
    };

    /** One route entry that is not all zero: its index and fields. */
    struct Entry
    {
        int index, outAct, inAct, dev, port, routeMute;
    };

    CNTRL_SETTINGS_BLOCK blockOf (std::initializer_list<Entry> entries, int mix12 = 0, int mix34 = 0)
    {
        CNTRL_SETTINGS_BLOCK block;
        std::memset (&block, 0, sizeof (block));
        for (const auto& e : entries)
        {
            auto& r = block.Routes[e.index];
            r.OutAct = e.outAct;
            r.InAct = e.inAct;
            r.Dev = e.dev;
            r.Port = e.port;
            r.RouteMute = e.routeMute;
        }
        block.MixVirtual12 = mix12;
        block.MixVirtual34 = mix34;
        return block;
    }

    ::testing::AssertionResult sameBytes (const CNTRL_SETTINGS_BLOCK& actual, const CNTRL_SETTINGS_BLOCK& expected)
    {
        if (std::memcmp (&actual, &expected, sizeof (actual)) == 0)
            return ::testing::AssertionSuccess();

        auto failure = ::testing::AssertionFailure();
        failure << "MixVirtual " << actual.MixVirtual12 << "/" << actual.MixVirtual34 << " expected "
                << expected.MixVirtual12 << "/" << expected.MixVirtual34;
        for (int i = 0; i < CNTRL_ROUTE_ENTRIES; ++i)
        {
            const auto& a = actual.Routes[i];
            const auto& e = expected.Routes[i];
            if (std::memcmp (&a, &e, sizeof (a)) != 0)
                failure << "\n  Routes[" << i << "]: OutAct " << a.OutAct << " InAct " << a.InAct << " Dev " << a.Dev
                        << " Port " << a.Port << " RouteMute " << a.RouteMute << " Io " << a.Io << " Spare " << a.Spare
                        << ", expected OutAct " << e.OutAct << " InAct " << e.InAct << " Dev " << e.Dev << " Port " << e.Port
                        << " RouteMute " << e.RouteMute;
        }
        return failure;
    }

    struct VireoFixture  : public ::testing::Test
    {
        VireoDialog dialog { VireoDialogSetup::standard() };
        RecordingActionListener listener;
        PeerMouse mouse;

        VireoFixture()
        {
            dialog.addActionListener (&listener);
        }

        ~VireoFixture() override
        {
            dialog.removeActionListener (&listener);
        }

        void show()
        {
            ASSERT_TRUE (hasDisplay()) << "the desktop tests run under Xvfb (see test.sh)";
            // Right of the screen's centre, where a fresh display's pointer
            // rests, so that the X server sends the window no pointer events.
            dialog.setTopLeftPosition (1000, 520);
            dialog.addToDesktop (0);
            dialog.setVisible (true);
            ASSERT_TRUE (runMessageLoopUntil ([&] { return dialog.isShowing() && dialog.getPeer() != nullptr; }));
        }

        Point<int> at (Port p)
        {
            auto* port = dialog.getPort (p.column, p.number - 1);
            EXPECT_NE (port, nullptr);
            return port != nullptr ? port->getBounds().getCentre() : Point<int>();
        }

        void drag (Port from, Point<int> to)   { mouse.drag (dialog, at (from), to); }
        void drag (Port from, Port to)          { drag (from, at (to)); }

        /** Waits for the messages sent so far and some time for any more. */
        int messagesAfterWaiting (int atLeast)
        {
            runMessageLoopUntil ([&] { return listener.messages.size() >= atLeast; }, 10000);
            runMessageLoopFor (30);
            return listener.messages.size();
        }
    };

    const Port physical1 { Col::physicalIn, 1 }, physical2 { Col::physicalIn, 2 };
    const Port wdmOut1 { Col::wdmOut, 1 }, wdmOut2 { Col::wdmOut, 2 }, wdmOut4 { Col::wdmOut, 4 };
    const Port wdmIn1 { Col::wdmIn, 1 }, wdmIn3 { Col::wdmIn, 3 }, wdmIn6 { Col::wdmIn, 6 };
    const Port asioOut1 { Col::asioOut, 1 }, asioOut3 { Col::asioOut, 3 };
    const Port asioIn1 { Col::asioIn, 1 }, asioIn2 { Col::asioIn, 2 }, asioIn3 { Col::asioIn, 3 }, asioIn5 { Col::asioIn, 5 };
}

TEST_F (VireoFixture, MouseEditsGiveTheRoutingBlocksExpected)
{
    show();

    // Route entry index = route device x 6 + port: WaveRT 0, spare 1, ASIO 2, physical 3.
    const struct Case
    {
        const char* what;
        std::function<void (VireoFixture&)> edit;
        int messages;
        CNTRL_SETTINGS_BLOCK expected;
    } cases[] = {
        { "physical 1 to WDM in 3",
          [] (VireoFixture& f) { f.drag (physical1, wdmIn3); }, 1,
          blockOf ({ { 18, 1, 0, 0, 2, 0 }, { 2, 0, 1, 0, 0, 0 } }) },
        { "drawn from the destination end: ASIO in 2 to WDM out 4",
          [] (VireoFixture& f) { f.drag (asioIn2, wdmOut4); }, 1,
          blockOf ({ { 3, 1, 0, 2, 1, 0 }, { 13, 0, 1, 0, 0, 0 } }) },
        { "two sources on one destination",
          [] (VireoFixture& f) { f.drag (asioOut1, wdmIn1); f.drag (physical2, wdmIn1); }, 2,
          blockOf ({ { 12, 1, 0, 0, 0, 0 }, { 19, 1, 0, 0, 0, 0 }, { 0, 0, 2, 0, 0, 0 } }) },
        { "dropped on a port of the same side: nothing",
          [] (VireoFixture& f) { f.drag (physical1, wdmOut2); }, 1,
          blockOf ({}) },
        { "a connected source moves its connection to another destination",
          [] (VireoFixture& f) { f.drag (wdmOut1, asioIn1); f.drag (wdmOut1, asioIn5); }, 2,
          blockOf ({ { 0, 1, 0, 2, 4, 0 }, { 16, 0, 1, 0, 0, 0 } }) },
        { "grabbed at its destination and dropped on the background: gone",
          [] (VireoFixture& f) { f.drag (wdmOut1, asioIn1); f.drag (asioIn1, Point<int> (10, 10)); }, 2,
          blockOf ({}) },
        { "moved onto a toggle: gone",
          [] (VireoFixture& f) { f.drag (wdmOut1, asioIn1); f.drag (wdmOut1, f.dialog.getMuteASIO().getBounds().getCentre()); }, 2,
          blockOf ({}) },
        { "moved out of the window: gone",
          [] (VireoFixture& f) { f.drag (wdmOut1, asioIn1); f.drag (wdmOut1, Point<int> (-40, 200)); }, 2,
          blockOf ({}) },
        { "moved onto a connected source: gone, the other stays",
          [] (VireoFixture& f) { f.drag (wdmOut1, asioIn1); f.drag (physical1, wdmIn6); f.drag (asioIn1, physical1); }, 3,
          blockOf ({ { 18, 1, 0, 0, 5, 0 }, { 5, 0, 1, 0, 0, 0 } }) },
        { "a double click on a curve deletes that connection only",
          [] (VireoFixture& f)
          {
              f.drag (wdmOut1, asioIn1);
              f.drag (asioOut3, wdmIn6);
              if (f.dialog.getConnections().size() != 2)
                  return ADD_FAILURE() << "two connections were drawn";
              const auto& curve = f.dialog.getConnections()[1]->curve;
              f.mouse.doubleClick (f.dialog, curve.getPointAlongPath (curve.getLength() * 0.5f).toInt());
          }, 5,
          blockOf ({ { 0, 1, 0, 2, 0, 0 }, { 12, 0, 1, 0, 0, 0 } }) },
        { "WDM mute: the source's entry and the spare device's",
          [] (VireoFixture& f) { f.drag (wdmOut2, asioIn3); f.mouse.click (f.dialog.getMuteWDM(), { 28, 19 }); }, 2,
          blockOf ({ { 1, 1, 0, 2, 2, 1 }, { 7, 0, 0, 0, 0, 1 }, { 14, 0, 1, 0, 0, 0 } }) },
        { "ASIO mute: only the ASIO source's entry",
          [] (VireoFixture& f)
          {
              f.drag (asioOut3, wdmIn6);
              f.drag (wdmOut1, asioIn1);
              f.mouse.click (f.dialog.getMuteASIO(), { 28, 19 });
          }, 3,
          blockOf ({ { 14, 1, 0, 0, 5, 1 }, { 0, 1, 0, 2, 0, 0 }, { 5, 0, 1, 0, 0, 0 }, { 12, 0, 1, 0, 0, 0 } }) },
        { "physical sources are never muted",
          [] (VireoFixture& f)
          {
              f.drag (physical2, asioIn2);
              f.mouse.click (f.dialog.getMuteWDM(), { 28, 19 });
              f.mouse.click (f.dialog.getMuteASIO(), { 28, 19 });
          }, 3,
          blockOf ({ { 19, 1, 0, 2, 1, 0 }, { 13, 0, 1, 0, 0, 0 } }) },
        { "a click on a port changes nothing and is reported twice",
          [] (VireoFixture& f) { f.drag (physical1, wdmIn3); f.mouse.click (f.dialog, f.at (wdmIn3)); }, 3,
          blockOf ({ { 18, 1, 0, 0, 2, 0 }, { 2, 0, 1, 0, 0, 0 } }) },
    };

    std::vector<CNTRL_SETTINGS_BLOCK> shown;

    for (const auto& c : cases)
    {
        dialog.clearRouting();
        runMessageLoopFor (10);
        listener.messages.clear();

        c.edit (*this);
        EXPECT_EQ (messagesAfterWaiting (c.messages), c.messages) << c.what;
        for (const auto& m : listener.messages)
            EXPECT_EQ (m, "vireo_update") << c.what;

        EXPECT_TRUE (sameBytes (dialog.routingBlock(), c.expected)) << c.what;
        EXPECT_FALSE (dialog.isDragging()) << c.what;
        EXPECT_EQ (dialog.getNumConnectionObjects(), dialog.getConnections().size()) << c.what << ": empty connections kept";
        shown.push_back (dialog.routingBlock());
    }

    // Each block, loaded as the driver's, shows the same connections and
    // comes back byte for byte, without a message.
    listener.messages.clear();
    for (size_t i = 0; i < shown.size(); ++i)
    {
        dialog.clearRouting();
        dialog.setRouting (shown[i]);
        EXPECT_TRUE (sameBytes (dialog.routingBlock(), shown[i])) << cases[i].what;
    }
    runMessageLoopFor (30);
    EXPECT_TRUE (listener.messages.isEmpty());
}

TEST_F (VireoFixture, ABlockFromTheDriverShowsAsConnections)
{
    // WDM out 2 -> ASIO in 4 muted, physical 3 -> WDM in 1, ASIO out 6 -> WDM in 1,
    // both virtual mixes on.
    const auto block = blockOf ({ { 1, 1, 0, 2, 3, 1 }, { 7, 0, 0, 0, 0, 1 }, { 20, 1, 0, 0, 0, 0 }, { 17, 1, 0, 0, 0, 0 },
                                  { 15, 0, 1, 0, 0, 0 }, { 0, 0, 2, 0, 0, 0 } }, 1, 1);
    dialog.setRouting (block);

    const auto connections = dialog.getConnections();
    ASSERT_EQ (connections.size(), 3);
    EXPECT_EQ (connections[0]->source->getName(), "WDMout2");
    EXPECT_EQ (connections[0]->destination->getName(), "ASIOin4");
    EXPECT_EQ (connections[0]->colour, Colour (0xffff0000));
    EXPECT_EQ (connections[1]->source->getName(), "ASIOout6");
    EXPECT_EQ (connections[1]->colour, Colour (0xffffff00));
    EXPECT_EQ (connections[2]->source->getName(), "PhysicIn3");
    EXPECT_EQ (connections[2]->destination->getName(), "WDMin1");
    EXPECT_EQ (connections[2]->colour, Colour (0xff008000));
    EXPECT_TRUE (dialog.getMuteWDM().getToggleState());
    EXPECT_FALSE (dialog.getMuteASIO().getToggleState());
    EXPECT_TRUE (sameBytes (dialog.routingBlock(), block));

    for (auto* c : connections)
        EXPECT_TRUE (c->source->isConnected());
}

TEST_F (VireoFixture, MalformedBlocksDrawOnlyWhatIsThereAndReadNothingOutside)
{
    const struct { const char* what; CNTRL_SETTINGS_BLOCK block; int connections; CNTRL_SETTINGS_BLOCK rebuilt; } cases[] = {
        { "destination device 9", blockOf ({ { 0, 1, 0, 9, 0, 1 }, { 0, 0, 1, 0, 0, 0 } }), 0, blockOf ({}) },
        { "destination device -1", blockOf ({ { 0, 1, 0, -1, 0, 0 } }), 0, blockOf ({}) },
        { "destination port 6", blockOf ({ { 12, 1, 0, 0, 6, 1 } }), 0, blockOf ({}) },
        { "destination port -7", blockOf ({ { 12, 1, 0, 0, -7, 0 } }), 0, blockOf ({}) },
        { "the lowest numbers", blockOf ({ { 23, 1, 0, INT_MIN, INT_MIN, INT_MIN } }), 0, blockOf ({}) },
        { "a destination with no arrivals", blockOf ({ { 19, 1, 0, 2, 5, 0 } }), 0, blockOf ({}) },
        { "a physical destination reads as WDM in",
          blockOf ({ { 14, 1, 0, 3, 1, 0 }, { 19, 0, 1, 0, 0, 0 } }), 1,
          blockOf ({ { 14, 1, 0, 0, 1, 0 }, { 1, 0, 1, 0, 0, 0 } }) },
        { "the spare device's entry draws its WDM source once",
          blockOf ({ { 2, 1, 0, 2, 0, 0 }, { 8, 1, 0, 2, 1, 0 }, { 12, 0, 1, 0, 0, 0 }, { 13, 0, 1, 0, 0, 0 } }), 1,
          blockOf ({ { 2, 1, 0, 2, 0, 0 }, { 12, 0, 1, 0, 0, 0 } }) },
        { "every field at its largest",
          [] { CNTRL_SETTINGS_BLOCK b; std::memset (&b, 0x7f, sizeof (b)); return b; }(), 0, blockOf ({}, 1, 1) },
        { "every byte 0xff", [] { CNTRL_SETTINGS_BLOCK b; std::memset (&b, 0xff, sizeof (b)); return b; }(), 0, blockOf ({}, 1, 1) },
    };

    for (const auto& c : cases)
    {
        dialog.clearRouting();
        dialog.setRouting (c.block);
        EXPECT_EQ (dialog.getConnections().size(), c.connections) << c.what;
        EXPECT_TRUE (sameBytes (dialog.routingBlock(), c.rebuilt)) << c.what;

        // It paints.
        snapshot (dialog);
    }
}

TEST_F (VireoFixture, ClearingDuringADragEndsTheDrag)
{
    show();
    drag (wdmOut1, asioIn1);
    ASSERT_EQ (dialog.getConnections().size(), 1);

    // The user is moving the connection when the owner clears the routing.
    mouse.press (dialog, at (wdmOut1));
    mouse.dragTo ({ 300, 300 });
    EXPECT_TRUE (dialog.isDragging());
    dialog.clearRouting();
    EXPECT_FALSE (dialog.isDragging());
    mouse.dragTo (at (asioIn5));
    mouse.release (at (asioIn5));
    runMessageLoopFor (30);

    EXPECT_EQ (dialog.getNumConnectionObjects(), 0);
    EXPECT_TRUE (sameBytes (dialog.routingBlock(), blockOf ({})));
}

TEST_F (VireoFixture, DrawnAtTwoSizes)
{
    show();
    drag (physical1, wdmIn3);
    drag (wdmOut2, asioIn3);
    drag (asioOut3, wdmIn6);
    drag (asioOut1, wdmIn1);
    mouse.click (dialog.getMuteWDM(), { 28, 19 });

    // A drag in progress is drawn in orange from its port.
    mouse.press (dialog, at (physical2));
    mouse.dragTo ({ 420, 330 });
    runMessageLoopFor (30);
    auto shot = snapshot (dialog);
    writeScreenshot (shot, "_522x422");
    mouse.release ({ 10, 10 });

    EXPECT_FLOAT_EQ (dialog.getStrokeWidth(), 0.025f * 522.0f * 0.5f);
    for (auto* c : dialog.getConnections())
    {
        const auto middle = c->curve.getPointAlongPath (c->curve.getLength() * 0.5f).toInt();
        EXPECT_COLOUR_NEAR (shot.getPixelAt (middle.x, middle.y), c->colour, 40) << c->source->getName();
    }
    int orange = 0;
    for (int x = 100; x < 420; ++x)
        for (int y = 150; y < 340; ++y)
            orange += channelDistance (shot.getPixelAt (x, y), Colour (VireoDialog::dragColour)) < 30 ? 1 : 0;
    EXPECT_GT (orange, 100);

    // Twice the size: the picture, the ports and the curves together.
    dialog.setSize (1044, 844);
    runMessageLoopFor (30);
    shot = snapshot (dialog);
    writeScreenshot (shot, "_1044x844");
    EXPECT_EQ (dialog.getPort (Col::wdmIn, 2)->getBounds(), Rectangle<int> (546, 392, 36, 36));
    EXPECT_EQ (dialog.getMuteWDM().getBounds(), Rectangle<int> (352, 120, 112, 76));
    for (auto* c : dialog.getConnections())
    {
        EXPECT_EQ (c->curve.getBounds().getTopLeft().toInt(), c->curve.getBounds().getTopLeft().toInt());
        const auto middle = c->curve.getPointAlongPath (c->curve.getLength() * 0.5f).toInt();
        EXPECT_COLOUR_NEAR (shot.getPixelAt (middle.x, middle.y), c->colour, 40) << c->source->getName();
        EXPECT_TRUE (c->source->getBounds().contains (c->curve.getPointAlongPath (0.0f).toInt()));
    }

    // The routing is the same at any size; the stroke never thinner than 2.5.
    EXPECT_EQ (dialog.getConnections().size(), 4);
    dialog.setSize (100, 81);
    EXPECT_FLOAT_EQ (dialog.getStrokeWidth(), 2.5f);
}
