// The FLTK backend: real windows drawn from the window model. Every user
// action goes through the model (ui::user_*) and the windows are then
// brought in line with it, so the model stays the one source of truth.
#include <X11/Xlib.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include <platform/text.h>
#include <ui/backend.h>
#include <ui/resources.h>

#include "fltk_text.h"
#include "png_writer.h"

namespace ui {
namespace {

// Lossy conversion, so ill-formed UTF-16 still yields a string instead of failing.
std::string utf8(std::u16string_view text) { return platform::wide_to_utf8_lossy(text); }

// The controls' font: the largest size whose average character is no wider
// than the dialog base unit, so a text laid out in dialog units ("&DNS name
// or IP address:" in 91 units) fits its control as it does on Windows.
int control_font_size() {
    // Measured once, on the first call; later calls reuse the stored size.
    static const int size = [] {
        // 52 letters, so the width divided by 52 is the average character width.
        static constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        int chosen = 9;
        // Keeps the last size that passes, which is the largest. For example, if 11 averages
        // kBaseUnitX + 0.1 and 12 averages kBaseUnitX + 0.6, it chooses 11. If no size passes, it
        // stays at 9.
        for (int candidate = 9; candidate <= 12; ++candidate) {
            fl_font(FL_HELVETICA, candidate);
            if (fl_width(kAlphabet) / 52 <= kBaseUnitX + 0.25) chosen = candidate;
        }
        return chosen;
    }();
    return size;
}

// Lower-cases letters and digits, drops '&', and turns every other run of characters into a single
// '-'. For example, ("dialog-", "&Add Server") gives "dialog-add-server".
std::string file_name(const std::string& prefix, std::u16string_view title) {
    std::string name = prefix;
    for (char c : utf8(title)) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (c != '&' && name.back() != '-') {
            name += '-';
        }
    }
    while (name.back() == '-') name.pop_back();
    return name;
}

// The error, warning and information signs of the message window.
class MessageIcon : public Fl_Widget {
public:
    // Keeps only the icon bits of the message box type; the sign is always 32 by 32.
    MessageIcon(int x, int y, UINT type) : Fl_Widget(x, y, 32, 32), m_type(type & MB_ICONMASK) {}
    void draw() override {
        fl_font(FL_HELVETICA_BOLD, 20);
        // A warning is a yellow triangle with "!". Every other type is a circle: a red "X" for
        // MB_ICONERROR, otherwise a blue "i".
        if (m_type == MB_ICONWARNING) {
            fl_color(fl_rgb_color(0xF2, 0xC0, 0x1E));
            fl_polygon(x() + 16, y() + 1, x() + 31, y() + 30, x() + 1, y() + 30);
            fl_color(FL_BLACK);
            fl_draw("!", x(), y() + 8, 32, 22, FL_ALIGN_CENTER);
            return;
        }
        const bool error = m_type == MB_ICONERROR;
        fl_color(error ? fl_rgb_color(0xD0, 0x30, 0x30) : fl_rgb_color(0x2A, 0x6E, 0xD0));
        fl_pie(x(), y(), 32, 32, 0, 360);
        fl_color(FL_WHITE);
        fl_draw(error ? "X" : "i", x(), y(), 32, 32, FL_ALIGN_CENTER);
    }

private:
    UINT m_type;
};

// Builds a square RGBA image whose side is the row count. Each letter is looked up in the palette.
// Pixels with no matching letter stay transparent, because the buffer is zero-initialised.
std::unique_ptr<Fl_RGB_Image> icon_image(const IconTemplate& icon) {
    const int size = static_cast<int>(icon.rows.size());
    auto* pixels = new uchar[size * size * 4]();
    for (int y = 0; y < size; ++y) {
        // A row ends at its first zero character, and the rest of that row stays transparent.
        for (int x = 0; x < size && icon.rows[y][x]; ++x) {
            for (const auto& [letter, rgb] : icon.palette) {
                if (letter != icon.rows[y][x]) continue;
                uchar* p = pixels + (y * size + x) * 4;
                // The palette holds 0xRRGGBB values; for example, 0x2A6ED0 gives 0x2A, 0x6E, 0xD0.
                p[0] = static_cast<uchar>(rgb >> 16);
                p[1] = static_cast<uchar>(rgb >> 8);
                p[2] = static_cast<uchar>(rgb);
                p[3] = 0xFF;
            }
        }
    }
    auto image = std::make_unique<Fl_RGB_Image>(pixels, size, size, 4);
    image->alloc_array = 1;  // the image frees the pixels
    return image;
}

// FLTK state for one open modal model window. Views are stacked in m_views with the innermost one
// last.
struct View {
    Window* model = nullptr;
    std::unique_ptr<Fl_Double_Window> window;
    // Keyed by model window, so each control gets one widget on first sync and is only updated
    // after that.
    std::map<const Window*, Fl_Widget*> widgets;      // owned by their FLTK groups
    // Lets the browser be cleared and refilled only when its text changes.
    std::map<const Window*, std::string> listShown;   // the rows a browser shows now
    // The browser keeps a pointer to this array, so the array lives as long as the View.
    std::map<const Window*, std::vector<int>> widths;  // column widths, 0-terminated
    std::vector<Fl_Button*> tabs;
    // Names already captured, so each page or dialog gets one screenshot.
    std::set<std::string> shots;
    std::unique_ptr<Fl_RGB_Image> icon;
};

class FltkBackend final : public Backend {
public:
    FltkBackend(std::string screenshotDir, std::istream* script)
        : m_dir(std::move(screenshotDir)), m_script(script) {
        Fl::scheme("gtk+");
        Fl::visual(FL_RGB);
    }

    // Builds and pushes a View, syncs and shows it, then loops until the model ends. With a script
    // it plays one action per pass; without one it waits for FLTK events.
    void run_modal(Window& model) override {
        auto view = std::make_unique<View>();
        view->model = &model;
        const int width = model.px.right - model.px.left, height = model.px.bottom - model.px.top;
        view->window = std::make_unique<Fl_Double_Window>(width, height);
        view->window->copy_label(utf8(model.text).c_str());
        // The close box goes through user_close, so the model decides whether the window ends.
        view->window->callback(&FltkBackend::on_close, &model);
        // Closes the window's group; sync reopens it with begin() to add widgets.
        view->window->end();
        view->window->set_modal();
        // Taken before the move; the View stays at the same address inside its unique_ptr.
        View& v = *view;
        m_views.push_back(std::move(view));
        sync(v);
        v.window->show();
        // Waits until the window is drawn, so the first screenshot is not blank.
        v.window->wait_for_expose();
        capture(v);
        while (!model.ended) {
            if (m_script) {
                std::string line;
                if (!next_script_action(*m_script, line)) {
                    // When the script runs out, the window is closed as by `close`. ended is also
                    // forced, so the loop stops even if the model ignored the close.
                    user_close(model);
                    model.ended = true;
                    break;
                }
                // `show` output goes to m_shown rather than the screen.
                if (!perform_script_action(line, m_shown)) std::fprintf(stderr, "cplhost: refused: %s\n", line.c_str());
                // Handles pending events and redraws without blocking, so the capture sees the
                // action's result.
                Fl::check();
                capture(v);
            } else {
                Fl::wait();
            }
        }
        v.window->hide();
        Fl::check();
        // Destroys the innermost View. Nested run_modal calls return first, so the stack order
        // matches.
        m_views.pop_back();
    }

    int message_box(std::u16string_view text, std::u16string_view caption, UINT type) override {
        const std::string body = fltk_label_text(text, Mnemonic::Keep);
        fl_font(FL_HELVETICA, 14);
        int textWidth = 340, textHeight = 0;
        // Wraps at the given 340 px and returns the height; the width may shrink to the text's
        // real width.
        fl_measure(body.c_str(), textWidth, textHeight);
        // For example, text 150 px wide becomes 212: at least 200, plus a 12 px margin.
        textWidth = std::max(textWidth, 200) + 12;  // the box's own inner margins
        textHeight += 6;
        // 80 covers the 60 px to the left of the text plus a 20 px right margin. 75 covers the 15
        // px top margin and the 60 px strip for the button.
        const int width = textWidth + 80, height = std::max(textHeight, 32) + 75;
        Fl_Double_Window box(width, height);
        box.copy_label(utf8(caption).c_str());
        // Widgets created between box's construction and end() become its children and are freed
        // with it.
        new MessageIcon(15, 15, type);
        auto* label = new Fl_Box(60, 15, textWidth, std::max(textHeight, 32));
        label->copy_label(body.c_str());
        label->labelsize(14);
        label->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_WRAP);
        auto* ok = new Fl_Return_Button(width / 2 - 40, height - 40, 80, 26, "OK");
        ok->callback([](Fl_Widget* w, void*) { w->window()->hide(); });
        box.end();
        box.set_modal();
        box.show();
        box.wait_for_expose();
        Fl::flush();
        // Numbered per box, so every message box gets its own file.
        shoot(box, "message-" + std::to_string(++m_messages));
        // Under a script the box closes right after its screenshot. The answer is always IDOK.
        if (m_script) {
            box.hide();
        } else {
            while (box.shown()) Fl::wait();
        }
        return IDOK;
    }

    void wait_cursor(bool busy) override {
        for (auto& v : m_views) v->window->cursor(busy ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
        Fl::flush();
    }

    // A handler may have changed any open window, outer ones included, so every view is resynced.
    void changed() override {
        for (auto& v : m_views) sync(*v);
    }

private:
    // The model window pointer is the callback's user data, so that Window must outlive its
    // widget.
    static void on_close(Fl_Widget*, void* model) { user_close(*static_cast<Window*>(model)); }

    static void on_click(Fl_Widget*, void* control) { user_click(*static_cast<Window*>(control)); }

    static void on_type(Fl_Widget* w, void* control) {
        user_type(*static_cast<Window*>(control), platform::utf8_to_wide_lossy(static_cast<Fl_Input*>(w)->value()));
    }

    static void on_list(Fl_Widget* w, void* control) {
        auto& list = *static_cast<Window*>(control);
        // Browser rows count from 1, with 0 meaning none, so row is -1 when nothing is selected.
        const int row = static_cast<Fl_Hold_Browser*>(w)->value() - 1;
        // A double click is passed on even with row -1 (empty space). A single click on no row is
        // ignored.
        if (Fl::event_clicks()) {
            user_double_click(list, row);
        } else if (row >= 0) {
            user_select_row(list, row);
        }
    }

    // Each tab button's user data. m_tabTargets owns it, so the pointer stays valid for the
    // backend's life.
    struct TabTarget {
        Window* sheet;
        int index;
    };
    static void on_tab(Fl_Widget*, void* target) {
        auto* t = static_cast<TabTarget*>(target);
        user_select_tab(*t->sheet, t->index);
    }

    // Creates the widget for one control, offset by its page's origin (dx, dy), inside whichever
    // FLTK group is open. Kinds not handled here return null.
    Fl_Widget* make_widget(View& v, Window& c, int dx, int dy) {
        const int x = dx + c.px.left, y = dy + c.px.top, w = c.px.right - c.px.left, h = c.px.bottom - c.px.top;
        switch (c.control) {
        case ControlKind::Label: {
            auto* box = new Fl_Box(x, y, w, h);
            box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_WRAP);
            box->labelsize(control_font_size());
            return box;
        }
        case ControlKind::GroupBox: {
            // The frame starts 6 px lower and is 6 px shorter, so its bottom edge stays at the
            // control's bottom.
            auto* box = new Fl_Box(FL_ENGRAVED_FRAME, x, y + 6, w, h - 6, nullptr);
            box->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
            box->labelsize(control_font_size());
            return box;
        }
        case ControlKind::Edit: {
            Fl_Input* input = (c.style & ES_PASSWORD) ? new Fl_Secret_Input(x, y, w, h) : new Fl_Input(x, y, w, h);
            input->textsize(control_font_size());
            // Fires on every change, so the model sees each keystroke.
            input->when(FL_WHEN_CHANGED);
            input->callback(&FltkBackend::on_type, &c);
            return input;
        }
        case ControlKind::Button:
        case ControlKind::DefaultButton: {
            Fl_Button* button = c.control == ControlKind::DefaultButton ? new Fl_Return_Button(x, y, w, h)
                                                                        : new Fl_Button(x, y, w, h);
            button->labelsize(control_font_size());
            button->callback(&FltkBackend::on_click, &c);
            return button;
        }
        case ControlKind::Radio: {
            auto* radio = new Fl_Round_Button(x, y, w, h);
            radio->labelsize(control_font_size());
            radio->callback(&FltkBackend::on_click, &c);
            return radio;
        }
        case ControlKind::ListView: {
            // A 20 px header strip sits above the browser, and the browser's height is reduced to
            // match.
            constexpr int kHeader = 20;
            int left = x;
            for (const auto& column : c.columns) {
                auto* head = new Fl_Box(FL_THIN_UP_BOX, left, y, column.width, kHeader, nullptr);
                head->copy_label(fltk_label_text(column.title, Mnemonic::Strip).c_str());
                head->labelsize(control_font_size());
                head->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
                left += column.width;
            }
            auto* browser = new Fl_Hold_Browser(x, y + kHeader, w, h - kHeader);
            browser->textsize(control_font_size());
            // Turns off '@' formatting, so a cell that begins with '@' shows as typed.
            browser->format_char(0);  // rows are plain text
            browser->column_char('\t');
            auto& widths = v.widths[&c];
            for (const auto& column : c.columns) widths.push_back(column.width);
            // FLTK reads the widths array up to this zero.
            widths.push_back(0);
            browser->column_widths(widths.data());
            // Also calls back when an already selected row is clicked, so a double click on it
            // still reaches on_list.
            browser->when(FL_WHEN_CHANGED | FL_WHEN_NOT_CHANGED);
            browser->callback(&FltkBackend::on_list, &c);
            return browser;
        }
        }
        return nullptr;
    }

    // Builds the list's whole text, one tab-separated line per row, and remembers the 1-based
    // index of the last selected row.
    void sync_list(View& v, const Window& c, Fl_Hold_Browser& browser) {
        // A text wider than its column ends in "..." inside it, as a list view
        // shows it, rather than being cut off at the column's edge.
        constexpr int kCellPadding = 8;
        fl_font(browser.textfont(), browser.textsize());
        const auto measure = [](const std::string& text) { return fl_width(text.c_str()); };
        std::string rows;
        int selected = 0;
        for (size_t i = 0; i < c.rows.size(); ++i) {
            for (size_t k = 0; k < c.columns.size(); ++k) {
                const std::string cell =
                    k < c.rows[i].cells.size() ? fltk_cell_text(c.rows[i].cells[k]) : std::string();
                // Cells fit their column minus 8 px of padding; a 100 px column allows 92 px.
                // Missing cells show empty.
                rows += (k ? "\t" : "") + fit_cell_text(cell, c.columns[k].width - kCellPadding, measure);
            }
            rows += '\n';
            if (c.rows[i].state & LVIS_SELECTED) selected = static_cast<int>(i) + 1;
        }
        // Refills the browser only when the text differs from what it shows.
        if (v.listShown[&c] != rows) {
            v.listShown[&c] = rows;
            browser.clear();
            std::istringstream lines(rows);
            for (std::string line; std::getline(lines, line);) browser.add(line.c_str());
        }
        if (browser.value() != selected) {
            if (selected) {
                browser.value(selected);
            } else {
                browser.deselect();
            }
        }
        // Scrolls the selected row to the middle of the view.
        if (selected) browser.middleline(selected);
    }

    void sync_control(View& v, Window& c, int dx, int dy) {
        // A reference into the map, so a newly made widget is stored under this control.
        Fl_Widget*& widget = v.widgets[&c];
        if (!widget) widget = make_widget(v, c, dx, dy);
        // Kinds with no widget are left unsynced.
        if (!widget) return;
        switch (c.control) {
        case ControlKind::Edit: {
            auto* input = static_cast<Fl_Input*>(widget);
            const std::string text = utf8(c.text);
            if (text != input->value()) input->value(text.c_str());
            // The limit counts UTF-16 units; times 4 allows four UTF-8 bytes each, so a limit of
            // 15 becomes 60. With no limit, 32767 is used.
            input->maximum_size(c.limit > 0 ? c.limit * 4 : 32767);
            break;
        }
        case ControlKind::ListView:
            sync_list(v, c, *static_cast<Fl_Hold_Browser*>(widget));
            break;
        case ControlKind::Radio:
            // After setting its check state, a radio falls through to the label update shared with
            // labels and buttons.
            static_cast<Fl_Button*>(widget)->value(c.checked ? 1 : 0);
            [[fallthrough]];
        default: {
            const bool button = c.control == ControlKind::Button || c.control == ControlKind::DefaultButton ||
                                c.control == ControlKind::Radio;
            // Buttons and radios keep the mnemonic; labels and group boxes strip it.
            const std::string label = fltk_label_text(c.text, button ? Mnemonic::Keep : Mnemonic::Strip);
            // A new widget has a null label, so that case always copies.
            if (!widget->label() || label != widget->label()) widget->copy_label(label.c_str());
        }
        }
        if (c.enabled) {
            widget->activate();
        } else {
            widget->deactivate();
        }
    }

    // Reopens the window's group, so new widgets land in it. Pages become bordered groups holding
    // their controls, which are offset by the page's origin.
    void sync(View& v) {
        Window& model = *v.model;
        v.window->begin();
        if (model.kind == WindowKind::Sheet) sync_tabs(v);
        for (auto& child : model.children) {
            if (child->kind == WindowKind::Page) {
                Fl_Widget*& group = v.widgets[child.get()];
                if (!group) {
                    group = new Fl_Group(child->px.left, child->px.top, child->px.right - child->px.left,
                                         child->px.bottom - child->px.top);
                    group->box(FL_THIN_UP_BOX);
                }
                // Opens the page's group for its controls. The window is reopened afterwards for
                // the next sibling.
                static_cast<Fl_Group*>(group)->begin();
                for (auto& control : child->children) sync_control(v, *control, child->px.left, child->px.top);
                static_cast<Fl_Group*>(group)->end();
                v.window->begin();
                // Hidden pages keep their widgets; only the visible page is shown.
                child->visible ? group->show() : group->hide();
            } else {
                sync_control(v, *child, 0, 0);
            }
        }
        v.window->end();
        // The icon is set only once.
        if (model.smallIcon && !v.icon) {
            v.icon = icon_image(*model.smallIcon);
            v.window->icon(v.icon.get());
        }
        v.window->redraw();
    }

    // Adds a button for each new tab, 100 px apart and 98 px wide. Buttons are never removed.
    void sync_tabs(View& v) {
        Window& sheet = *v.model;
        while (v.tabs.size() < sheet.tabs.size()) {
            const int i = static_cast<int>(v.tabs.size());
            auto* tab = new Fl_Button(7 + i * 100, 7, 98, 24);
            tab->copy_label(fltk_label_text(sheet.tabs[i], Mnemonic::Strip).c_str());
            tab->labelsize(control_font_size());
            tab->box(FL_UP_BOX);
            tab->down_box(FL_DOWN_BOX);
            m_tabTargets.push_back(std::make_unique<TabTarget>(TabTarget{&sheet, i}));
            tab->callback(&FltkBackend::on_tab, m_tabTargets.back().get());
            v.tabs.push_back(tab);
        }
        // Only the active tab's button shows as pressed.
        for (size_t i = 0; i < v.tabs.size(); ++i) v.tabs[i]->value(static_cast<int>(i) == sheet.activeTab);
    }

    // A picture of what the window shows now, once per page or dialog.
    void capture(View& v) {
        // A sheet is named by its active tab, and anything else by its title.
        const Window& model = *v.model;
        std::string name = model.kind == WindowKind::Sheet && model.activeTab >= 0
                               ? file_name("sheet-", model.tabs[model.activeTab])
                               : file_name("dialog-", model.text);
        // insert fails for a name already shot. Flushing first makes the pixels current.
        if (v.shots.insert(name).second) {
            Fl::flush();
            shoot(*v.window, name);
        }
    }

    void shoot(Fl_Window& window, const std::string& name) {
        // An empty directory turns screenshots off.
        if (m_dir.empty()) return;
        window.make_current();
        // With a null buffer, fl_read_image allocates one, and the unique_ptr frees it.
        std::unique_ptr<uchar[]> pixels(fl_read_image(nullptr, 0, 0, window.w(), window.h()));
        if (!pixels || !write_png(m_dir + "/" + name + ".png", pixels.get(), window.w(), window.h()))
            std::fprintf(stderr, "cplhost: cannot save %s/%s.png\n", m_dir.c_str(), name.c_str());
    }

    std::string m_dir;
    std::istream* m_script;
    std::ostringstream m_shown;  // `show` in a script: the model as text, not needed on screen
    std::vector<std::unique_ptr<View>> m_views;
    // Never cleared, so tab buttons' user data stays valid.
    std::vector<std::unique_ptr<TabTarget>> m_tabTargets;
    int m_messages = 0;
};

}  // namespace

std::unique_ptr<Backend> make_fltk_backend(const std::string& screenshot_dir, std::istream* script) {
    // FLTK ends the process when it cannot open the display: open it here
    // and hand FLTK the connection.
    if (!fl_display) {
        // A null result lets the caller go on without real windows instead of FLTK exiting.
        Display* display = XOpenDisplay(nullptr);
        if (!display) return nullptr;
        fl_open_display(display);
    }
    return std::make_unique<FltkBackend>(screenshot_dir, script);
}

}  // namespace ui
