// A Swing form for the X11 backend's tests, read through the Java ATK wrapper: a menu bar with
// a menu "File" and its item "Save", text fields "Name" and "Email", a password field
// "Password", a combo box "Size" (Small, Medium, Large), a check box "Subscribe", a list
// "Colours" (Red, Green, Blue), a button "Submit" and 24 check boxes "Option 1" to
// "Option 24" beside them, all in one panel, in a frame at --x, --y. The combo box lies
// at the frame's bottom, so its list opens in a window of its own below the frame; the menu
// opens inside the frame. Once the frame shows it prints one line, rectangles in screen
// coordinates:
//   ready name=x,y,w,h email=... password=... size=... subscribe=... colours=... green=...
//         submit=... file=... option=... (Option 24) root=... (the root pane, where the
//         frame's X window is)
// and a line for each popup when it shows: "shown small=x,y,w,h medium=... large=...",
// "shown save=... quit=... root=..." (the menu's popup lies in the frame: its root pane then).
import java.awt.Component;
import java.awt.Point;
import java.awt.Rectangle;
import java.awt.event.HierarchyEvent;
import javax.swing.JButton;
import javax.swing.JCheckBox;
import javax.swing.JComboBox;
import javax.swing.JComponent;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JList;
import javax.swing.JMenu;
import javax.swing.JMenuBar;
import javax.swing.JMenuItem;
import javax.swing.JPanel;
import javax.swing.JPasswordField;
import javax.swing.JScrollPane;
import javax.swing.JTextField;
import javax.swing.SwingUtilities;
import javax.swing.plaf.basic.ComboPopup;

public final class SwingForm {
  private SwingForm() {}

  static String rect(Component c) {
    final Point p = c.getLocationOnScreen();
    return p.x + "," + p.y + "," + c.getWidth() + "," + c.getHeight();
  }

  static String rect(JList<?> list, int row) {
    final Rectangle r = list.getCellBounds(row, row);
    final Point p = list.getLocationOnScreen();
    return (p.x + r.x) + "," + (p.y + r.y) + "," + r.width + "," + r.height;
  }

  static synchronized void say(String line) {
    System.out.println(line);
    System.out.flush();
  }

  // A labelled control at a fixed place, its label naming it.
  static <T extends JComponent> T add(JPanel panel, String name, T control, int y, int height) {
    final JLabel label = new JLabel(name);
    label.setLabelFor(control);
    label.setBounds(10, y, 90, height);
    control.setBounds(110, y, 250, height);
    panel.add(label);
    panel.add(control);
    return control;
  }

  // Once the component shows, the line `key=rect` computed then.
  static void onShowing(Component c, Runnable report) {
    c.addHierarchyListener(e -> {
      if ((e.getChangeFlags() & HierarchyEvent.SHOWING_CHANGED) != 0 && c.isShowing()) {
        SwingUtilities.invokeLater(report);
      }
    });
  }

  public static void main(String[] args) {
    int x = 100;
    int y = 100;
    for (int i = 0; i + 1 < args.length; i += 2) {
      if (args[i].equals("--x")) x = Integer.parseInt(args[i + 1]);
      if (args[i].equals("--y")) y = Integer.parseInt(args[i + 1]);
    }
    final int left = x;
    final int top = y;
    SwingUtilities.invokeLater(() -> build(left, top));
  }

  static void build(int x, int y) {
    final JFrame frame = new JFrame("Swing form");
    frame.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);

    final JMenuBar bar = new JMenuBar();
    final JMenu file = new JMenu("File");
    final JMenuItem save = new JMenuItem("Save");
    file.add(save);
    final JMenuItem quit = new JMenuItem("Quit");
    file.add(quit);
    bar.add(file);
    frame.setJMenuBar(bar);

    final JPanel panel = new JPanel(null);
    final JTextField name = add(panel, "Name", new JTextField(), 10, 28);
    final JTextField email = add(panel, "Email", new JTextField(), 48, 28);
    final JPasswordField password = add(panel, "Password", new JPasswordField(), 86, 28);
    final JCheckBox subscribe = new JCheckBox("Subscribe");
    subscribe.setBounds(110, 124, 250, 28);
    panel.add(subscribe);
    final JList<String> colours = new JList<>(new String[] {"Red", "Green", "Blue"});
    colours.getAccessibleContext().setAccessibleName("Colours");
    final JScrollPane scroll = new JScrollPane(colours);
    scroll.setBounds(110, 162, 250, 80);
    panel.add(scroll);
    final JButton submit = new JButton("Submit");
    submit.setBounds(110, 252, 120, 30);
    panel.add(submit);
    final JComboBox<String> size = add(panel, "Size", new JComboBox<>(new String[] {"Small", "Medium", "Large"}), 292,
                                       28);
    size.getAccessibleContext().setAccessibleName("Size");

    frame.setContentPane(panel);
    // More options than a hit test of ours would look through among one panel's children.
    JCheckBox option = null;
    for (int i = 0; i < 24; ++i) {
      option = new JCheckBox("Option " + (i + 1));
      option.setBounds(380 + (i / 12) * 100, 10 + (i % 12) * 26, 95, 24);
      panel.add(option);
    }
    final JCheckBox last = option;
    panel.setPreferredSize(new java.awt.Dimension(590, 330));
    frame.pack();
    frame.setLocation(x, y);

    final JList<?> items = ((ComboPopup) size.getUI().getAccessibleChild(size, 0)).getList();
    onShowing(items, () -> say("shown small=" + rect(items, 0) + " medium=" + rect(items, 1) + " large=" +
                               rect(items, 2)));
    onShowing(quit, () -> say("shown save=" + rect(save) + " quit=" + rect(quit) + " root=" +
                              rect(frame.getRootPane())));
    onShowing(panel, () -> say("ready name=" + rect(name) + " email=" + rect(email) + " password=" + rect(password) +
                                " size=" + rect(size) + " subscribe=" + rect(subscribe) + " colours=" +
                                rect(colours) + " green=" + rect(colours, 1) + " submit=" + rect(submit) +
                                " file=" + rect(file) + " option=" + rect(last) +
                                " root=" + rect(frame.getRootPane())));
    frame.setVisible(true);
  }
}
