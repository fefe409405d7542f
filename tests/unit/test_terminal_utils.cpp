/*
 * Tests the console's markup renderer, escaping, display width, and table and panel layout, each
 * rendered plain and with ANSI styles. Plain output must hold no escape sequences, and bracket
 * text that names no style prints literally.
 */
#include <gtest/gtest.h>

#include "rovial/console/console.hpp"

using namespace rovial::term;

TEST(Markup, RendersAndStripsTags) {
    struct Case {
        const char* markup;
        const char* plain;
        const char* styled;
    };
    // Styled text opens with a reset followed by the style's codes. A nested style adds its codes
    // to the outer ones (31;2), and closing it returns to the outer codes (31). [/] closes the
    // open style, and with no style open it prints nothing.
    const Case cases[] = {
        {"[bold]x[/bold]", "x", "\033[0m\033[1mx\033[0m"},
        {"[bold cyan]x[/] y", "x y", "\033[0m\033[1;36mx\033[0m y"},
        {"[red]a[dim]b[/dim]c[/red]", "abc", "\033[0m\033[31ma\033[0m\033[31;2mb\033[0m\033[31mc\033[0m"},
        {"list [1, 2]", "list [1, 2]", "list [1, 2]"},
        {"[notastyle]x", "[notastyle]x", "[notastyle]x"},
        {"a [ b", "a [ b", "a [ b"},
        {"[/]stray close", "stray close", "stray close"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(c.markup, false), c.plain) << c.markup;
        EXPECT_EQ(render(c.markup, true), c.styled) << c.markup;
    }
}

TEST(Markup, EscapedTextPrintsLiterally) {
    const char* texts[] = {"[red]not a style[/red]", "path\\[bold]", "\\\\[dim]x", "[", "a]b[", "plain",
                           "dir\\", "a\\\\", "C:\\\\x\\y"};
    for (const std::string t : texts) {
        EXPECT_EQ(render(escape(t), false), t) << t;
        EXPECT_EQ(render(escape(t), true), t) << t;
        // Followed by a closing tag, as in a styled log line.
        EXPECT_EQ(render("[green]" + escape(t) + "[/green] ok", false), t + " ok") << t;
        // A trailing backslash in `t` must not escape the [/green] after it, or the closing tag
        // would be printed.
        EXPECT_EQ(render("[green]" + escape(t) + "[/green]", true), "\033[0m\033[32m" + t + "\033[0m") << t;
    }
}

TEST(DisplayWidth, CountsWideAndZeroWidthCharacters) {
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("✓"), 1u);
    EXPECT_EQ(display_width("✅"), 2u);
    EXPECT_EQ(display_width("⚠️"), 1u);  // warning sign + variation selector
}

TEST(TableRender, PlainTableHasNoEscapesAndAlignsColumns) {
    Table table("Versions");
    table.add_column("Component", "cyan").add_column("Version", "green");
    table.add_row({"arm", "1.2.3"}).add_row({"[bold]chassis[/bold]", escape("[beta]")});
    std::string plain = table.render(false, 80);
    EXPECT_EQ(plain.find('\033'), std::string::npos);
    // The title is centred over the 23-column width with (23 - 8) / 2 rounded down, which is 7
    // spaces. Each column is its widest cell plus one space on each side: Component is 9 + 2 = 11
    // and Version is 7 + 2 = 9. Cell markup is rendered, and the escaped [beta] prints as written.
    EXPECT_EQ(plain,
              "       Versions\n"
              "┏━━━━━━━━━━━┳━━━━━━━━━┓\n"
              "┃ Component ┃ Version ┃\n"
              "┡━━━━━━━━━━━╇━━━━━━━━━┩\n"
              "│ arm       │ 1.2.3   │\n"
              "│ chassis   │ [beta]  │\n"
              "└───────────┴─────────┘\n");
    std::string styled = table.render(true, 80);
    EXPECT_NE(styled.find("\033[0m\033[36marm"), std::string::npos);
}

TEST(TableRender, WrapsToFitNarrowWidth) {
    Table table;
    table.add_column("Log");
    table.add_row({"one two three four five six"});
    // Width 14 leaves 10 columns after borders and padding, so "three four", exactly 10
    // characters, fits on one line and wraps fall at spaces.
    std::string out = table.render(false, 14);
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(display_width(out.substr(start, end - start)), 14u);
    EXPECT_NE(out.find("│ one two    │\n│ three four │\n│ five six   │"), std::string::npos) << out;
}

TEST(PanelRender, TitleInTopBorder) {
    Panel panel{"line one\nline two", "Result", "green"};
    std::string out = panel.render(false, 80);
    // The width of 12 is the 8-character lines plus borders and padding, and the title segment
    // fills the top border exactly.
    EXPECT_EQ(out,
              "╭─ Result ─╮\n"
              "│ line one │\n"
              "│ line two │\n"
              "╰──────────╯\n");
}
