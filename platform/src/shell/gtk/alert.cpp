/*
 * Shows a modal error dialog with the given sentence and blocks until it is closed. The work runs
 * on the main thread through on_main. The message labels are made selectable so the sentence can
 * be copied.
 */
#include <string>

#include "shell/gtk/gtk_shell_impl.h"

namespace harlowmere::platform {

namespace {

// A sentence that names a folder or a command is one to copy from.
void make_text_selectable(GtkWidget* widget, gpointer) {
  if (GTK_IS_LABEL(widget)) gtk_label_set_selectable(GTK_LABEL(widget), TRUE);
}

}  // namespace

void GtkShell::alert(const std::string& sentence) {
  (void)impl_->on_main([&] {
    // Passing the sentence through "%s" keeps any '%' in it from being read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", sentence.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Harlowmere Local");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_container_foreach(
        GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
        make_text_selectable, nullptr);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return Status::success();
  });
}

}  // namespace harlowmere::platform
