// The icons a collection may carry, and how a collection's icon, emoji or dot is drawn.
import {
  Bookmark,
  BookOpen,
  Bot,
  Briefcase,
  Calendar,
  Camera,
  Car,
  ChartLine,
  Cloud,
  Code,
  Coffee,
  Cpu,
  Dumbbell,
  FlaskConical,
  Film,
  Folder,
  Gamepad2,
  Gift,
  Globe,
  GraduationCap,
  Heart,
  House,
  Leaf,
  Lightbulb,
  MapPin,
  Music,
  Newspaper,
  Palette,
  PawPrint,
  PenTool,
  Plane,
  Rocket,
  ShoppingCart,
  Star,
  Sun,
  Terminal,
  Users,
  Utensils,
  Wallet,
  Wrench,
  type LucideIcon,
} from "lucide-react";
import type { Collection } from "../../ipc/records";
import { colourOf, isEmoji } from "../../library/tree";

export const ICONS: readonly (readonly [string, LucideIcon])[] = [
  ["folder", Folder],
  ["code", Code],
  ["palette", Palette],
  ["book-open", BookOpen],
  ["briefcase", Briefcase],
  ["house", House],
  ["heart", Heart],
  ["star", Star],
  ["bookmark", Bookmark],
  ["music", Music],
  ["film", Film],
  ["camera", Camera],
  ["gamepad-2", Gamepad2],
  ["plane", Plane],
  ["map-pin", MapPin],
  ["shopping-cart", ShoppingCart],
  ["utensils", Utensils],
  ["coffee", Coffee],
  ["dumbbell", Dumbbell],
  ["graduation-cap", GraduationCap],
  ["flask-conical", FlaskConical],
  ["cpu", Cpu],
  ["wrench", Wrench],
  ["newspaper", Newspaper],
  ["globe", Globe],
  ["lightbulb", Lightbulb],
  ["pen-tool", PenTool],
  ["rocket", Rocket],
  ["leaf", Leaf],
  ["paw-print", PawPrint],
  ["car", Car],
  ["wallet", Wallet],
  ["chart-line", ChartLine],
  ["calendar", Calendar],
  ["users", Users],
  ["gift", Gift],
  ["bot", Bot],
  ["terminal", Terminal],
  ["cloud", Cloud],
  ["sun", Sun],
];

const BY_NAME = new Map(ICONS);

/** The collection's icon in its colour: a named icon, an emoji, or else a dot. */
export function CollectionIcon({ collection, size = 16 }: { collection: Pick<Collection, "id" | "color" | "icon">; size?: number }) {
  const colour = `var(--zq-${colourOf(collection)})`;
  const icon = collection.icon;
  const Named = icon ? BY_NAME.get(icon) : undefined;
  if (Named) return <Named size={size} style={{ color: colour }} aria-hidden data-icon={icon} />;
  if (icon && isEmoji(icon))
    return (
      <span aria-hidden data-icon="emoji" className="inline-flex justify-center leading-none" style={{ width: size, fontSize: size - 2 }}>
        {icon}
      </span>
    );
  return (
    <span aria-hidden data-icon="dot" className="inline-flex justify-center" style={{ width: size }}>
      <span className="h-2 w-2 rounded-full" style={{ background: colour }} />
    </span>
  );
}
