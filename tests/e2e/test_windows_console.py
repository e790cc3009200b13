"""What a name can do to the Windows console: zconv.exe under wine, whose console draws on a
pseudo-terminal and says each window title with the terminal's title sequence. A large file's
name reaches the console through the status line and the title as text, its control characters
as '?'. (Wine opens no name with a control character below 32; DEL and the C1 controls, which
some terminals obey as ESC sequences, are Windows names like any other.)"""
import os

import harness
import test_status
from harness import ScratchCase

NAME = "big\u009b2J\u007f\u0085.bin"
SHOWN = "big?2J??.bin"


class ControlCharactersInAName(ScratchCase):

    def setUp(self):
        super().setUp()
        self.require_wine("the Windows console")
        self.require_hooks()
        self.put(NAME, bytes(test_status.LARGE))

    def test_the_status_line_and_the_title_show_them_as_question_marks(self):
        screen = test_status.StatusOnTheWindowsConsole.screen_of(self, [os.fsencode(NAME)], 100)
        titles = [t.decode("utf-8") for t in test_status.OSC_TITLE.findall(screen)]
        drawn = [form.decode("utf-8") for form in test_status.WINE_FORM.findall(test_status.OSC_TITLE.sub(b"", screen))]
        self.assertIn("[1/1] 圧縮中 %s (64 MiB)" % SHOWN, titles)
        self.assertIn("[1/1] 圧縮中 %s (64 MiB)" % SHOWN, drawn)
        for shown in titles + drawn:
            self.assertFalse({"\u009b", "\u007f", "\u0085"} & set(shown), shown)
        self.assertNotIn("\u009b".encode(), screen)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted([NAME, NAME[:-len(".bin")] + ".enc"]))
