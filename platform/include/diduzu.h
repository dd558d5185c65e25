/* The fixed-point library. */
#ifndef __DIDUZU_H__
#define __DIDUZU_H__

#ifdef __cplusplus
extern "C" {
#endif

/* nb_xtod_tab[f] turns a fixed-point value with f fraction bits into a
 * double by multiplication, for f from 0 to 31. */
extern const double nb_xtod_tab[32];

#ifdef __cplusplus
}
#endif

#endif /* __DIDUZU_H__ */
